// The readers of Provider and ConfiguredPlugin: one set of member rules, applied by key to an
// object and by position to an array, with the first broken rule ending the read.
#include "corvane/protocol/provider.h"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include "describe.h"

namespace corvane::protocol {

namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

using MemberRead = Result<Ok, RecordError>;

// How an error describes the value it found: as it is, or with the value itself redacted.
enum class Shown : bool { AsFound, Redacted };

RecordError record_error(std::string message) { return RecordError{std::move(message), 0, 0}; }

RecordError type_error(const JsonValue& found, std::string_view expected,
                       Shown shown = Shown::AsFound) {
  std::string message = "invalid type: ";
  message += shown == Shown::AsFound ? describe(found) : describe_redacted(found);
  message += ", expected ";
  message += expected;
  return record_error(std::move(message));
}

RecordError value_error(const JsonValue& found, std::string_view expected) {
  std::string message = "invalid value: ";
  message += describe(found);
  message += ", expected ";
  message += expected;
  return record_error(std::move(message));
}

RecordError missing_field(std::string_view name) {
  std::string message = "missing field `";
  message += name;
  message += '`';
  return record_error(std::move(message));
}

RecordError length_error(std::size_t length, std::string_view expected) {
  std::string message = "invalid length ";
  message += std::to_string(length);
  message += ", expected ";
  message += expected;
  return record_error(std::move(message));
}

constexpr std::string_view A_STRING = "a string";
constexpr std::string_view U32 = "u32";

// Each member's rule, read in place: a string member is kept as its string's address.
MemberRead read_string(const JsonValue& value, const std::string*& out,
                       Shown shown = Shown::AsFound) {
  out = value.if_string();
  if (out == nullptr) return unexpected(type_error(value, A_STRING, shown));
  return Ok{};
}

MemberRead read_optional_string(const JsonValue& value, const std::string*& out,
                                Shown shown = Shown::AsFound) {
  if (value.is_null()) {
    out = nullptr;
    return Ok{};
  }
  return read_string(value, out, shown);
}

// Any integer kind is accepted within range; a double is refused even when it is whole.
MemberRead read_weight(const JsonValue& value, std::uint32_t& out) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
  if (const std::uint64_t* number = value.if_unsigned()) {
    if (*number > MAX) return unexpected(value_error(value, U32));
    out = static_cast<std::uint32_t>(*number);
    return Ok{};
  }
  if (const std::int64_t* number = value.if_signed()) {
    if (*number < 0 || static_cast<std::uint64_t>(*number) > MAX)
      return unexpected(value_error(value, U32));
    out = static_cast<std::uint32_t>(*number);
    return Ok{};
  }
  return unexpected(type_error(value, U32));
}

template <typename Record>
MemberRead read_record(const JsonValue& value, Record& record, ApiKeyInErrors api_key);

MemberRead read_converter(const JsonValue& value, std::optional<ConfiguredPluginView>& out) {
  if (value.is_null()) {
    out.reset();
    return Ok{};
  }
  // A converter has no api_key of its own.
  return read_record(value, out.emplace(), ApiKeyInErrors::Described);
}

// What the two procedures need to know of a record: its member names in declared order, which
// of them are required, its expected texts, and how each member is read. Every rule of a
// member is written here, once.
template <typename Record>
struct Shape;

template <>
struct Shape<ProviderView> {
  enum class Member : std::size_t {
    Name,
    ApiUrl,
    ApiKey,
    Weight,
    TargetModelName,
    RequestConverter,
    ResponseConverter,
  };
  static constexpr std::array<std::string_view, 7> NAMES{
      "name",           "api_url", "api_key", "weight", "target_model_name", "request_converter",
      "response_converter"};
  static constexpr std::array<bool, 7> REQUIRED{true, true, false, true, false, false, false};
  static constexpr std::string_view EXPECTED = "struct Provider";
  static constexpr std::string_view EXPECTED_ELEMENTS = "struct Provider with 7 elements";

  static MemberRead read(ProviderView& record, std::size_t index, const JsonValue& value,
                         ApiKeyInErrors api_key) {
    switch (static_cast<Member>(index)) {
      case Member::Name: return read_string(value, record.name);
      case Member::ApiUrl: return read_string(value, record.api_url);
      case Member::ApiKey:
        // The one member whose found value a refusal may be asked to keep to itself.
        return read_optional_string(
            value, record.api_key,
            api_key == ApiKeyInErrors::Redacted ? Shown::Redacted : Shown::AsFound);
      case Member::Weight: return read_weight(value, record.weight);
      case Member::TargetModelName: return read_optional_string(value, record.target_model_name);
      case Member::RequestConverter: return read_converter(value, record.request_converter);
      case Member::ResponseConverter: return read_converter(value, record.response_converter);
    }
    return Ok{};  // not reached: the index comes from NAMES
  }
};

template <>
struct Shape<ConfiguredPluginView> {
  enum class Member : std::size_t { Name, Config };
  static constexpr std::array<std::string_view, 2> NAMES{"name", "config"};
  static constexpr std::array<bool, 2> REQUIRED{true, true};
  static constexpr std::string_view EXPECTED = "struct ConfiguredPlugin";
  static constexpr std::string_view EXPECTED_ELEMENTS = "struct ConfiguredPlugin with 2 elements";

  static MemberRead read(ConfiguredPluginView& record, std::size_t index,
                         const JsonValue& value, ApiKeyInErrors /*api_key: none here*/) {
    switch (static_cast<Member>(index)) {
      case Member::Name: return read_string(value, record.name);
      case Member::Config:
        // Any value, null included, is the configuration as it stands.
        record.config = &value;
        return Ok{};
    }
    return Ok{};  // not reached: the index comes from NAMES
  }
};

// The keyed form: entries are met in the object's key order, so of several wrongly typed
// members the one with the first key is reported, and a wrong type beats a missing member.
// Both forms read into `record`, which starts as a default one; on an error what it holds is to
// be dropped.
template <typename Record>
MemberRead read_keyed(const JsonObject& members, Record& record, ApiKeyInErrors api_key) {
  using RecordShape = Shape<Record>;
  constexpr std::size_t COUNT = RecordShape::NAMES.size();
  std::array<bool, COUNT> seen{};
  for (const auto& entry : members) {
    std::size_t index = 0;
    while (index < COUNT && RecordShape::NAMES[index] != entry.first) ++index;
    if (index == COUNT) continue;
    MemberRead read = RecordShape::read(record, index, entry.second, api_key);
    if (!read) return read;
    seen[index] = true;
  }
  for (std::size_t index = 0; index < COUNT; ++index) {
    if (RecordShape::REQUIRED[index] && !seen[index])
      return unexpected(missing_field(RecordShape::NAMES[index]));
  }
  return Ok{};
}

// The positional form: every member has its place, an optional one made absent by a null.
template <typename Record>
MemberRead read_positional(const JsonArray& elements, Record& record, ApiKeyInErrors api_key) {
  using RecordShape = Shape<Record>;
  constexpr std::size_t COUNT = RecordShape::NAMES.size();
  for (std::size_t index = 0; index < COUNT; ++index) {
    if (index == elements.size())
      return unexpected(length_error(elements.size(), RecordShape::EXPECTED_ELEMENTS));
    MemberRead read = RecordShape::read(record, index, elements[index], api_key);
    if (!read) return read;
  }
  // Elements past the last member are refused unseen.
  if (elements.size() > COUNT)
    return unexpected(length_error(elements.size(), "fewer elements in array"));
  return Ok{};
}

template <typename Record>
MemberRead read_record(const JsonValue& value, Record& record, ApiKeyInErrors api_key) {
  if (const JsonObject* object = value.if_object()) return read_keyed(*object, record, api_key);
  if (const JsonArray* elements = value.if_array())
    return read_positional(*elements, record, api_key);
  return unexpected(type_error(value, Shape<Record>::EXPECTED));
}

template <typename Record>
Result<Record, RecordError> read_view(const JsonValue& value, ApiKeyInErrors api_key) {
  Record record;
  MemberRead read = read_record(value, record, api_key);
  if (!read) return unexpected(std::move(read).error());
  return record;
}

// The owned records are made from a view by copying its parts (`Take` is Copy) or, when the
// value it reads is the caller's to give up, by moving them (`Take` is Move).
struct Copy {
  template <typename T>
  static const T& part(const T* in_value) noexcept {
    return *in_value;
  }
};
// The value is not const: from_json owns it, and the view's addresses are into it.
struct Move {
  template <typename T>
  static T&& part(const T* in_value) noexcept {
    return std::move(*const_cast<T*>(in_value));
  }
};

template <typename Take>
ConfiguredPlugin plugin_of(const ConfiguredPluginView& view) {
  return ConfiguredPlugin{Take::part(view.name), Take::part(view.config)};
}

template <typename Take>
std::optional<std::string> optional_text_of(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return Take::part(text);
}

template <typename Take>
std::optional<ConfiguredPlugin> optional_plugin_of(const std::optional<ConfiguredPluginView>& view) {
  if (!view) return std::nullopt;
  return plugin_of<Take>(*view);
}

template <typename Take>
Provider provider_of(const ProviderView& view) {
  return Provider{Take::part(view.name),
                  Take::part(view.api_url),
                  optional_text_of<Take>(view.api_key),
                  view.weight,
                  optional_text_of<Take>(view.target_model_name),
                  optional_plugin_of<Take>(view.request_converter),
                  optional_plugin_of<Take>(view.response_converter)};
}

// The configuration's shape only: a converter's configuration may hold credentials of its own.
void print_config_shape(std::ostream& out, const JsonValue& config) {
  if (const std::string* text = config.if_string()) {
    out << "string (size " << text->size() << ")";
    return;
  }
  if (const JsonArray* elements = config.if_array()) {
    out << "sequence (size " << elements->size() << ")";
    return;
  }
  if (const JsonObject* members = config.if_object()) {
    out << "map (size " << members->size() << ")";
    return;
  }
  using Kind = JsonValue::Kind;
  switch (config.kind()) {
    case Kind::Null: out << "null"; return;
    case Kind::Bool: out << "boolean"; return;
    case Kind::Unsigned:
    case Kind::Signed: out << "integer"; return;
    case Kind::Double: out << "floating point"; return;
    case Kind::String:
    case Kind::Array:
    case Kind::Object: return;  // written above with their sizes
  }
}

void print_optional_text(std::ostream& out, const std::optional<std::string>& text) {
  if (text) {
    out << quoted(*text);
  } else {
    out << "<absent>";
  }
}

void print_optional_plugin(std::ostream& out, const std::optional<ConfiguredPlugin>& plugin) {
  if (plugin) {
    out << *plugin;
  } else {
    out << "<absent>";
  }
}

}  // namespace

std::string RecordError::debug() const {
  std::string out = "Error(";
  append_quoted(out, message);
  out += ", line: ";
  out += std::to_string(line);
  out += ", column: ";
  out += std::to_string(column);
  out += ')';
  return out;
}

Result<ConfiguredPluginView, RecordError> ConfiguredPluginView::read(const json::JsonValue& value) {
  return read_view<ConfiguredPluginView>(value, ApiKeyInErrors::Described);
}

Result<ProviderView, RecordError> ProviderView::read(const json::JsonValue& value,
                                                     ApiKeyInErrors api_key) {
  return read_view<ProviderView>(value, api_key);
}

ConfiguredPlugin ConfiguredPlugin::from_view(const ConfiguredPluginView& view) {
  return plugin_of<Copy>(view);
}

Provider Provider::from_view(const ProviderView& view) { return provider_of<Copy>(view); }

Result<ConfiguredPlugin, RecordError> ConfiguredPlugin::from_json(json::JsonValue value) {
  Result<ConfiguredPluginView, RecordError> view = ConfiguredPluginView::read(value);
  if (!view) return unexpected(std::move(view).error());
  return plugin_of<Move>(*view);
}

Result<Provider, RecordError> Provider::from_json(json::JsonValue value) {
  Result<ProviderView, RecordError> view = ProviderView::read(value);
  if (!view) return unexpected(std::move(view).error());
  return provider_of<Move>(*view);
}

std::ostream& operator<<(std::ostream& out, const Provider& provider) {
  out << "Provider { name: " << quoted(provider.name) << ", api_url: " << quoted(provider.api_url)
      << ", api_key: " << (provider.api_key ? "<redacted>" : "<absent>")
      << ", weight: " << provider.weight << ", target_model_name: ";
  print_optional_text(out, provider.target_model_name);
  out << ", request_converter: ";
  print_optional_plugin(out, provider.request_converter);
  out << ", response_converter: ";
  print_optional_plugin(out, provider.response_converter);
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const ConfiguredPlugin& plugin) {
  out << "ConfiguredPlugin { name: " << quoted(plugin.name) << ", config: ";
  print_config_shape(out, plugin.config);
  return out << " }";
}

}  // namespace corvane::protocol
