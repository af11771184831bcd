// The readers of Provider and ConfiguredPlugin: one set of member rules, applied by key to an
// object and by position to an array, with the first broken rule ending the read.
#include "corvane/protocol/provider.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "describe.h"
#include "provider_reader.h"

namespace corvane::protocol {

namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

using MemberRead = Result<Ok, RecordError>;

RecordError record_error(std::string message) { return RecordError{std::move(message), 0, 0}; }

RecordError type_error(const JsonValue& found, std::string_view expected) {
  std::string message = "invalid type: ";
  message += describe(found);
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

// The readers work on a value they consume (`V` is JsonValue: strings and configurations move
// into the record) or on a stored value they leave as it is (`V` is const JsonValue: only what
// the record keeps is copied). Both give the same record and the same errors.
template <typename V>
concept Source = std::same_as<std::remove_const_t<V>, JsonValue>;

// Moves out of a consumed value, copies out of a stored one.
template <typename T>
decltype(auto) take(T& part) {
  if constexpr (std::is_const_v<T>) {
    return static_cast<const T&>(part);
  } else {
    return std::move(part);
  }
}

// What a reader that only checks a member writes it to: the member is read and checked with the
// same rules and errors, and nothing of it is kept.
struct Unkept {
  template <typename T>
  constexpr Unkept& operator=(T&& /*unkept*/) noexcept {
    return *this;
  }
  constexpr void reset() noexcept {}
};

// A string goes to a std::string (moved or copied), to a std::string_view into the stored value,
// or nowhere.
template <Source V, typename Out>
MemberRead read_string(V& value, Out& out) {
  auto* text = value.if_string();
  if (text == nullptr) return unexpected(type_error(value, A_STRING));
  out = take(*text);
  return Ok{};
}

template <Source V, typename Out>
MemberRead read_optional_string(V& value, Out& out) {
  if (value.is_null()) {
    out.reset();
    return Ok{};
  }
  auto* text = value.if_string();
  if (text == nullptr) return unexpected(type_error(value, A_STRING));
  out = take(*text);
  return Ok{};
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

template <typename Record, Source V>
MemberRead read_record(V& value, Record& record);

// A configuration reference read only to check it: its members are checked and not kept.
struct UnkeptPlugin {
  Unkept name;
  Unkept config;
};

template <Source V, typename Out>
MemberRead read_converter(V& value, Out& out) {
  if (value.is_null()) {
    out.reset();
    return Ok{};
  }
  if constexpr (std::is_same_v<Out, Unkept>) {
    UnkeptPlugin plugin;
    return read_record(value, plugin);
  } else {
    // Read in place: on an error the whole record is dropped, so a partial one never shows.
    return read_record(value, out.emplace());
  }
}

// A provider read only for its api_url, as a view into the stored value: every other member is
// checked with the same rules and errors and not kept.
struct ProviderUrl {
  Unkept name;
  std::string_view api_url;
  Unkept api_key;
  std::uint32_t weight = 0;
  Unkept target_model_name;
  Unkept request_converter;
  Unkept response_converter;
};

// What the two procedures need to know of a record: its member names in declared order, which
// of them are required, its expected texts, and how each member is read.
template <typename Record>
struct Shape;

template <>
struct Shape<Provider> {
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

  // `R` is Provider, or ProviderUrl for a read that keeps only the api_url.
  template <typename R, Source V>
  static MemberRead read(R& record, std::size_t index, V& value) {
    switch (static_cast<Member>(index)) {
      case Member::Name: return read_string(value, record.name);
      case Member::ApiUrl: return read_string(value, record.api_url);
      case Member::ApiKey: return read_optional_string(value, record.api_key);
      case Member::Weight: return read_weight(value, record.weight);
      case Member::TargetModelName: return read_optional_string(value, record.target_model_name);
      case Member::RequestConverter: return read_converter(value, record.request_converter);
      case Member::ResponseConverter: return read_converter(value, record.response_converter);
    }
    return Ok{};  // not reached: the index comes from NAMES
  }
};

template <>
struct Shape<ConfiguredPlugin> {
  enum class Member : std::size_t { Name, Config };
  static constexpr std::array<std::string_view, 2> NAMES{"name", "config"};
  static constexpr std::array<bool, 2> REQUIRED{true, true};
  static constexpr std::string_view EXPECTED = "struct ConfiguredPlugin";
  static constexpr std::string_view EXPECTED_ELEMENTS = "struct ConfiguredPlugin with 2 elements";

  // `R` is ConfiguredPlugin, or UnkeptPlugin for a read that only checks.
  template <typename R, Source V>
  static MemberRead read(R& record, std::size_t index, V& value) {
    switch (static_cast<Member>(index)) {
      case Member::Name: return read_string(value, record.name);
      case Member::Config:
        // Any value, null included, is the configuration as it stands.
        record.config = take(value);
        return Ok{};
    }
    return Ok{};  // not reached: the index comes from NAMES
  }
};

template <>
struct Shape<ProviderUrl> : Shape<Provider> {};
template <>
struct Shape<UnkeptPlugin> : Shape<ConfiguredPlugin> {};

// The keyed form: entries are met in the object's key order, so of several wrongly typed
// members the one with the first key is reported, and a wrong type beats a missing member.
// Both forms read into `record`, which starts as a default one; on an error what it holds is to
// be dropped.
template <typename Record, typename Members>
MemberRead read_keyed(Members&& members, Record& record) {
  using RecordShape = Shape<Record>;
  constexpr std::size_t COUNT = RecordShape::NAMES.size();
  std::array<bool, COUNT> seen{};
  for (auto& entry : members) {
    std::size_t index = 0;
    while (index < COUNT && RecordShape::NAMES[index] != entry.first) ++index;
    if (index < COUNT) {
      MemberRead read = RecordShape::read(record, index, entry.second);
      if (!read) return read;
      seen[index] = true;
    }
    if constexpr (!std::is_const_v<std::remove_reference_t<decltype(entry)>>) {
      entry.second = nullptr;  // released as the walk passes it, read or skipped
    }
  }
  for (std::size_t index = 0; index < COUNT; ++index) {
    if (RecordShape::REQUIRED[index] && !seen[index])
      return unexpected(missing_field(RecordShape::NAMES[index]));
  }
  return Ok{};
}

// The positional form: every member has its place, an optional one made absent by a null.
template <typename Record, typename Elements>
MemberRead read_positional(Elements& elements, Record& record) {
  using RecordShape = Shape<Record>;
  constexpr std::size_t COUNT = RecordShape::NAMES.size();
  for (std::size_t index = 0; index < COUNT; ++index) {
    if (index == elements.size())
      return unexpected(length_error(elements.size(), RecordShape::EXPECTED_ELEMENTS));
    MemberRead read = RecordShape::read(record, index, elements[index]);
    if (!read) return read;
  }
  // Elements past the last member are refused unseen.
  if (elements.size() > COUNT)
    return unexpected(length_error(elements.size(), "fewer elements in array"));
  return Ok{};
}

// A consumed value gives its members up as it is read; a stored one is only looked at.
template <typename Record, Source V>
MemberRead read_record(V& value, Record& record) {
  if constexpr (std::is_const_v<V>) {
    if (const JsonObject* object = value.if_object()) return read_keyed(*object, record);
    if (const JsonArray* elements = value.if_array()) return read_positional(*elements, record);
  } else {
    if (JsonObject* object = value.if_object()) {
      return read_keyed(std::move(*object).take_members(), record);
    }
    if (JsonArray* elements = value.if_array()) {
      JsonArray taken = std::move(*elements);
      return read_positional(taken, record);
    }
  }
  return unexpected(type_error(value, Shape<Record>::EXPECTED));
}

// A whole record out of a consumed value.
template <typename Record>
Result<Record, RecordError> read_consumed(JsonValue& value) {
  Record record;
  MemberRead read = read_record(value, record);
  if (!read) return unexpected(std::move(read).error());
  return record;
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

Result<ConfiguredPlugin, RecordError> ConfiguredPlugin::from_json(json::JsonValue value) {
  return read_consumed<ConfiguredPlugin>(value);
}

Result<Provider, RecordError> Provider::from_json(json::JsonValue value) {
  return read_consumed<Provider>(value);
}

Result<Ok, RecordError> read_stored_provider(const json::JsonValue& stored, Provider& record) {
  return read_record(stored, record);
}

Result<Ok, RecordError> read_stored_provider_url(const json::JsonValue& stored,
                                                 std::string_view& api_url) {
  ProviderUrl record;
  MemberRead read = read_record(stored, record);
  if (read) api_url = record.api_url;
  return read;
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
