// Property: bytes that parse as JSON and are read as a Provider (and as a ConfiguredPlugin)
// never crash the readers, and reading the same value twice gives equal records or equal
// errors. An error has a non-empty message in one of the readers' four forms with a known
// expected text, line 0 and column 0, and a debug form Error("...", line: 0, column: 0). A record
// mirrors its value: each member is the value's member of that name (or at that position), an
// optional one absent exactly when missing or null; the record written back in either form, keyed
// or positional, reads as an equal record; and its printed form does not depend on the value of
// its API key. Read with the api_key's value redacted, the verdict is the same, and an error is
// the same but where it is the api_key's type error, with `<redacted>` for the value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "corvane/protocol/provider.h"
#include "fuzz_check.h"

namespace {

using corvane::json::JsonArray;
using corvane::json::JsonObject;
using corvane::json::JsonValue;
using corvane::protocol::ConfiguredPlugin;
using corvane::protocol::Provider;
using corvane::protocol::RecordError;

constexpr std::string_view TYPE_EXPECTED[] = {"a string", "u32", "struct Provider",
                                               "struct ConfiguredPlugin"};
constexpr std::string_view LENGTH_EXPECTED[] = {"struct Provider with 7 elements",
                                                 "struct ConfiguredPlugin with 2 elements",
                                                 "fewer elements in array"};
constexpr std::string_view MISSING_FIELDS[] = {"name", "api_url", "weight", "config"};

bool ends_with_expected(std::string_view message, const auto& expected_texts) {
  for (std::string_view expected : expected_texts)
    if (message.ends_with(", expected " + std::string(expected))) return true;
  return false;
}

// One of: invalid type: {}, expected {} / invalid value: {}, expected u32 / missing field `{}` /
// invalid length {}, expected {}.
bool has_known_form(std::string_view message) {
  if (message.starts_with("invalid type: ")) return ends_with_expected(message, TYPE_EXPECTED);
  if (message.starts_with("invalid value: integer `"))
    return message.ends_with("`, expected u32");
  if (message.starts_with("invalid length "))
    return ends_with_expected(message, LENGTH_EXPECTED);
  for (std::string_view field : MISSING_FIELDS)
    if (message == "missing field `" + std::string(field) + "`") return true;
  return false;
}

void check_error(const RecordError& error) {
  CORVANE_FUZZ_CHECK(!error.message.empty());
  CORVANE_FUZZ_CHECK(has_known_form(error.message), error.message);
  CORVANE_FUZZ_CHECK(error.line == 0 && error.column == 0, error.message);
  const std::string debug = error.debug();
  CORVANE_FUZZ_CHECK(debug.starts_with("Error(\"") &&
                         debug.ends_with("\", line: 0, column: 0)"),
                     debug);
}

template <typename Record>
void check_deterministic(const JsonValue& value) {
  auto first = Record::from_json(value);
  auto second = Record::from_json(value);
  CORVANE_FUZZ_CHECK(first.has_value() == second.has_value());
  if (first) {
    CORVANE_FUZZ_CHECK(*first == *second);
  } else {
    CORVANE_FUZZ_CHECK(first.error() == second.error(), first.error().message);
    check_error(first.error());
  }
}

// The value's member for a record member: by name in an object, by position in an array.
const JsonValue& member(const JsonValue& value, std::string_view name, std::size_t position) {
  return value.is_array() ? value[position] : value[name];
}

void check_text_member(const JsonValue& source, const std::optional<std::string>& member_value) {
  if (source.is_null()) {
    CORVANE_FUZZ_CHECK(!member_value.has_value());
  } else {
    CORVANE_FUZZ_CHECK(source.is_string() && member_value == *source.if_string());
  }
}

void check_converter(const JsonValue& source, const std::optional<ConfiguredPlugin>& converter) {
  if (source.is_null()) {
    CORVANE_FUZZ_CHECK(!converter.has_value());
    return;
  }
  CORVANE_FUZZ_CHECK(converter.has_value());
  auto direct = ConfiguredPlugin::from_json(source);
  CORVANE_FUZZ_CHECK(direct.has_value() && *direct == *converter);
  const JsonValue& name = member(source, "name", 0);
  CORVANE_FUZZ_CHECK(name.is_string() && *name.if_string() == converter->name);
  const JsonValue& config = source.is_array() ? source[1] : source["config"];
  CORVANE_FUZZ_CHECK(config == converter->config);
}

void check_mirrors(const JsonValue& value, const Provider& provider) {
  CORVANE_FUZZ_CHECK(value.is_object() || (value.is_array() && value.if_array()->size() == 7));
  const JsonValue& name = member(value, "name", 0);
  CORVANE_FUZZ_CHECK(name.is_string() && *name.if_string() == provider.name);
  const JsonValue& api_url = member(value, "api_url", 1);
  CORVANE_FUZZ_CHECK(api_url.is_string() && *api_url.if_string() == provider.api_url);
  check_text_member(member(value, "api_key", 2), provider.api_key);
  const JsonValue& weight = member(value, "weight", 3);
  CORVANE_FUZZ_CHECK(weight.is_unsigned() && *weight.if_unsigned() == provider.weight);
  check_text_member(member(value, "target_model_name", 4), provider.target_model_name);
  check_converter(member(value, "request_converter", 5), provider.request_converter);
  check_converter(member(value, "response_converter", 6), provider.response_converter);
}

JsonValue text_or_null(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

// A converter in the other form than `keyed` says, so that both forms of both records are met.
JsonValue converter_value(const std::optional<ConfiguredPlugin>& converter, bool keyed) {
  if (!converter) return JsonValue();
  if (keyed) return JsonValue(JsonArray{JsonValue(converter->name), converter->config});
  JsonObject object;
  object.insert_or_assign("name", JsonValue(converter->name));
  object.insert_or_assign("config", converter->config);
  return JsonValue(std::move(object));
}

void check_written_back(const Provider& provider) {
  JsonObject keyed;
  keyed.insert_or_assign("name", JsonValue(provider.name));
  keyed.insert_or_assign("api_url", JsonValue(provider.api_url));
  keyed.insert_or_assign("api_key", text_or_null(provider.api_key));
  keyed.insert_or_assign("weight", JsonValue(provider.weight));
  keyed.insert_or_assign("target_model_name", text_or_null(provider.target_model_name));
  keyed.insert_or_assign("request_converter", converter_value(provider.request_converter, true));
  keyed.insert_or_assign("response_converter", converter_value(provider.response_converter, true));
  auto from_keyed = Provider::from_json(JsonValue(std::move(keyed)));
  CORVANE_FUZZ_CHECK(from_keyed.has_value() && *from_keyed == provider);

  JsonArray positional{JsonValue(provider.name),
                       JsonValue(provider.api_url),
                       text_or_null(provider.api_key),
                       JsonValue(provider.weight),
                       text_or_null(provider.target_model_name),
                       converter_value(provider.request_converter, false),
                       converter_value(provider.response_converter, false)};
  auto from_positional = Provider::from_json(JsonValue(std::move(positional)));
  CORVANE_FUZZ_CHECK(from_positional.has_value() && *from_positional == provider);
}

std::string printed(const Provider& provider) {
  std::ostringstream out;
  out << provider;
  return out.str();
}

void check_key_not_printed(const Provider& provider) {
  if (!provider.api_key) return;
  Provider other = provider;
  other.api_key = *provider.api_key + "-another-key";
  CORVANE_FUZZ_CHECK(printed(provider) == printed(other), printed(provider));
}

void check_redacted_read(const JsonValue& value) {
  using corvane::protocol::ApiKeyInErrors;
  using corvane::protocol::ProviderView;
  auto described = ProviderView::read(value);
  auto redacted = ProviderView::read(value, ApiKeyInErrors::Redacted);
  CORVANE_FUZZ_CHECK(described.has_value() == redacted.has_value());
  if (described) return;
  check_error(redacted.error());
  if (redacted.error() == described.error()) return;
  const std::string& message = redacted.error().message;
  CORVANE_FUZZ_CHECK(message.starts_with("invalid type: ") &&
                         message.ends_with("`<redacted>`, expected a string"),
                     message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = corvane::json::parse_json(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;

  check_deterministic<Provider>(*value);
  check_deterministic<ConfiguredPlugin>(*value);
  check_redacted_read(*value);

  auto provider = Provider::from_json(*value);
  if (!provider) {
    if (!value->is_object() && !value->is_array())
      CORVANE_FUZZ_CHECK(provider.error().message.ends_with(", expected struct Provider"),
                         provider.error().message);
    return 0;
  }
  check_mirrors(*value, *provider);
  check_written_back(*provider);
  check_key_not_printed(*provider);
  return 0;
}
