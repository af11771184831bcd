// Provider and ConfiguredPlugin: both JSON forms, every error text, the order in which faults
// are found, and that a Provider never prints its API key.
#include "corvane/protocol/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvane::protocol {
namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

// An initializer list's elements cannot be moved from, so the members are copied into the vector.
// That does no harm to tests that compare values, but a test that follows storage has to build its
// object another way.
JsonValue object(std::initializer_list<JsonObject::Member> members) {
  return JsonObject::from_members(std::vector<JsonObject::Member>(members));
}

// Each element is converted to a JsonValue separately, so kinds can be mixed, as in array({1.5,
// "two", array({})}). array({}) gives the empty sequence that the length errors start from.
JsonValue array(std::initializer_list<JsonValue> elements) { return JsonArray(elements); }

// An object with the three required members, plus `extra` members (which may replace them).
JsonValue provider_object(std::initializer_list<JsonObject::Member> extra = {}) {
  std::vector<JsonObject::Member> members{
      {"name", "tovaro"}, {"api_url", "https://example.test/v1"}, {"weight", 1}};
  // The defaults have to go in before the extras. provider_object({{"weight", -1}}) lists weight
  // twice, first 1 and then -1, and the object ends up with -1; in the other order no test could
  // replace a required member.
  members.insert(members.end(), extra.begin(), extra.end());  // the last of a key wins
  return JsonObject::from_members(std::move(members));
}

// The record that provider_object() without extras must read as. The two hold the same three
// values and have to be changed together; the optional members are left unset.
Provider minimal_provider() {
  Provider provider;
  provider.name = "tovaro";
  provider.api_url = "https://example.test/v1";
  provider.weight = 1;
  return provider;
}

// Goes through the stream operator itself, so the tests that use it check exactly what a log line
// or a failed assertion would show.
std::string printed(const Provider& provider) {
  std::ostringstream out;
  out << provider;
  return out.str();
}

// An optional member can be absent in three ways: its key is missing, its key holds null, or its
// place in the positional form holds null. All three must give the same record.
TEST(ProviderFromJson, RequiredMembersOnlyLeaveTheOptionalOnesAbsent) {
  const JsonValue with_nulls = provider_object({{"api_key", nullptr},
                                                {"target_model_name", nullptr},
                                                {"request_converter", nullptr},
                                                {"response_converter", nullptr}});
  // The positional order is name, api_url, api_key, weight, target_model_name, request_converter,
  // response_converter. The trailing nulls are needed: with the last one dropped the array has six
  // elements and is refused for its length.
  const JsonValue positional =
      array({"tovaro", "https://example.test/v1", nullptr, 1, nullptr, nullptr, nullptr});
  for (const JsonValue& input : {provider_object(), with_nulls, positional}) {
    auto provider = Provider::from_json(input);
    ASSERT_TRUE(provider) << provider.error().message;
    const Provider& read = *provider;
    EXPECT_EQ(read, minimal_provider());
    EXPECT_FALSE(read.api_key.has_value());
    EXPECT_FALSE(read.target_model_name.has_value());
    EXPECT_FALSE(read.request_converter.has_value());
    EXPECT_FALSE(read.response_converter.has_value());
  }
}

TEST(ProviderFromJson, ReadsEveryMemberInBothForms) {
  Provider expected;
  expected.name = " Tovaro \t";  // strings are kept exactly, untrimmed
  // An empty string passes: a required member must be present and a string, but its content is not
  // judged.
  expected.api_url = "";
  expected.api_key = "sk-test";
  // 2^32 - 1, the largest weight that is accepted.
  expected.weight = 4294967295;
  expected.target_model_name = "\u5e73\u53f0-v2";
  expected.request_converter = ConfiguredPlugin{"to-upstream", object({{"mode", "fast"}})};
  // Here null is the config's own value. It does not make the converter absent, as a null in place
  // of the whole converter would.
  expected.response_converter = ConfiguredPlugin{"from-upstream", nullptr};

  // The response converter lists config before name, since a keyed object may give its members in
  // any order. The positional form below has only the order to go by: name, then config.
  const JsonValue keyed = object({
      {"name", " Tovaro \t"},
      {"api_url", ""},
      {"api_key", "sk-test"},
      {"weight", 4294967295U},
      {"target_model_name", "\u5e73\u53f0-v2"},
      {"request_converter",
       object({{"name", "to-upstream"}, {"config", object({{"mode", "fast"}})}})},
      {"response_converter", object({{"config", nullptr}, {"name", "from-upstream"}})},
  });
  // The converters are positional too, nested as two-element arrays. The reader accepts each
  // converter in either form.
  const JsonValue positional = array({" Tovaro \t", "", "sk-test", 4294967295U, "\u5e73\u53f0-v2",
                                      array({"to-upstream", object({{"mode", "fast"}})}),
                                      array({"from-upstream", nullptr})});
  for (const JsonValue& input : {keyed, positional}) {
    auto provider = Provider::from_json(input);
    ASSERT_TRUE(provider) << provider.error().message;
    EXPECT_EQ(*provider, expected);
  }
}

// Covers both ends of the range. The nearest values outside it, -1 and 4294967296, are among the
// rows of provider_errors.
TEST(ProviderFromJson, WeightTakesTheWholeU32Range) {
  for (std::uint32_t weight : {0U, 1U, 4294967295U}) {
    auto provider = Provider::from_json(provider_object({{"weight", weight}}));
    ASSERT_TRUE(provider) << provider.error().message;
    EXPECT_EQ(provider->weight, weight);
  }
}

// Keys match byte for byte: another case, a hyphen for an underscore or a trailing space makes a
// different key.
TEST(ProviderFromJson, SkipsUnknownKeysWhateverTheirValue) {
  // Near-misses of member names are unknown keys too; their wrong types go unnoticed.
  auto provider = Provider::from_json(provider_object({
      {"Name", 5},
      {"API_URL", JsonArray{}},
      {"api-key", object({{"x", 1}})},
      {"Weight", -1},
      {"target-model-name", 1.5},
      {"weight ", true},
      {"", nullptr},
      {"zzz", "text"},
  }));
  ASSERT_TRUE(provider) << provider.error().message;
  // Equality shows that no near-miss was taken for a member. Had "Weight" been read as weight, its
  // -1 would have failed the read; had "api-key" been read as api_key, its object would have been
  // a wrong type.
  EXPECT_EQ(*provider, minimal_provider());
}

TEST(ConfiguredPluginFromJson, KeepsConfigWithItsKinds) {
  // One entry for each kind that a config must carry through unchanged, with containers inside
  // containers, because the reader does not interpret the config.
  const JsonValue config = object({
      {"whole_double", 1.0},
      {"integer", 1},
      {"negative", -7},
      {"big", 18446744073709551615U},
      {"flag", false},
      {"none", nullptr},
      {"list", array({1.5, "two", array({})})},
      {"nested", object({{"deeper", object({{"x", "y"}})}})},
  });
  // The unknown member "extra" is skipped in the keyed form. The positional form has no
  // counterpart: a third element there is a length error.
  for (const JsonValue& input :
       {object({{"name", "conv"}, {"config", config}, {"extra", 1}}), array({"conv", config})}) {
    auto plugin = ConfiguredPlugin::from_json(input);
    ASSERT_TRUE(plugin) << plugin.error().message;
    const ConfiguredPlugin& read = *plugin;
    EXPECT_EQ(read.name, "conv");
    EXPECT_EQ(read.config, config);
    // The kinds are checked besides the equality, because a whole double must not turn into an
    // integer: 1.0 stays a double while 1 is an unsigned integer. A number is signed only when it
    // is negative, as -7 is.
    EXPECT_TRUE(read.config["whole_double"].is_double());
    EXPECT_TRUE(read.config["integer"].is_unsigned());
    EXPECT_TRUE(read.config["negative"].is_signed());
    EXPECT_EQ(read.config["nested"]["deeper"]["x"], JsonValue("y"));
  }
}

// The config member is required but may be null. Leaving it out gives "missing field `config`"
// instead, so the reader has to tell a null config from a missing one.
TEST(ConfiguredPluginFromJson, NullConfigIsKeptAsNull) {
  auto provider = Provider::from_json(
      provider_object({{"request_converter", object({{"name", "conv"}, {"config", nullptr}})}}));
  ASSERT_TRUE(provider) << provider.error().message;
  const std::optional<ConfiguredPlugin>& converter = provider->request_converter;
  // Stops the test here if the converter is absent, since the lines below dereference the
  // optional.
  ASSERT_TRUE(converter.has_value());
  EXPECT_EQ(converter->name, "conv");
  EXPECT_TRUE(converter->config.is_null());
}

TEST(ProviderFromJson, MovesStringsAndConfigOutOfTheValue) {
  // 64 characters are more than common string implementations keep inside the string object, so
  // the bytes live on the heap and keep their address when the string is moved. A short string's
  // bytes would change address even in a correct move.
  std::string name(64, 'n');
  std::string key(64, 'k');
  JsonArray config(16, JsonValue(1));
  // The addresses must be taken before the moves below, after which these variables no longer own
  // the storage.
  const char* name_storage = name.data();
  const char* key_storage = key.data();
  const JsonValue* config_storage = config.data();

  // Built member by member, because the object() helper copies its list and the copies would have
  // other addresses.
  JsonObject converter;
  converter.insert_or_assign("name", "conv");
  converter.insert_or_assign("config", std::move(config));
  JsonObject input;
  input.insert_or_assign("name", std::move(name));
  input.insert_or_assign("api_url", "https://example.test/v1");
  input.insert_or_assign("api_key", std::move(key));
  input.insert_or_assign("weight", 1);
  input.insert_or_assign("response_converter", std::move(converter));

  // The input is passed as an rvalue so that the reader may take its strings and its config. A
  // copy anywhere on the way would give new storage and fail the address comparisons below.
  auto provider = Provider::from_json(std::move(input));
  ASSERT_TRUE(provider) << provider.error().message;
  const Provider& read = *provider;
  EXPECT_EQ(read.name.data(), name_storage);
  ASSERT_TRUE(read.api_key.has_value() && read.response_converter.has_value());
  EXPECT_EQ(read.api_key->data(), key_storage);
  const JsonArray* kept_config = read.response_converter->config.if_array();
  ASSERT_NE(kept_config, nullptr);
  EXPECT_EQ(kept_config->data(), config_storage);
}

// One input with the exact text it must fail with; `what` labels the row in a failure. Both views
// point at string literals, so they stay valid when a table of cases is returned by value.
struct ErrorCase {
  std::string_view what;
  JsonValue input;
  std::string_view message;
};

// Missing members are reported in the order name, api_url, weight: {} names `name`, and {"name":
// "p"} names `api_url`. An array's elements are checked before its length, so [null, "u", null]
// reports the null and not the length 3. A number of an integer kind outside the range is an
// "invalid value", as 4294967296 is for weight, while another kind is an "invalid type", even the
// whole double 1.0.
std::vector<ErrorCase> provider_errors() {
  return {
      {"no weight", object({{"name", "p"}, {"api_url", "u"}}), "missing field `weight`"},
      {"empty object", object({}), "missing field `name`"},
      {"only name", object({{"name", "p"}}), "missing field `api_url`"},
      {"Name in capitals", object({{"Name", "p"}, {"api_url", "u"}, {"weight", 1}}),
       "missing field `name`"},
      {"api-url with a hyphen", object({{"name", "p"}, {"api-url", "u"}, {"weight", 1}}),
       "missing field `api_url`"},
      {"name null", provider_object({{"name", nullptr}}), "invalid type: null, expected a string"},
      {"name a map", provider_object({{"name", object({})}}),
       "invalid type: map, expected a string"},
      {"api_url a sequence", provider_object({{"api_url", array({"u"})}}),
       "invalid type: sequence, expected a string"},
      {"target_model_name false", provider_object({{"target_model_name", false}}),
       "invalid type: boolean `false`, expected a string"},
      {"weight 2^32", provider_object({{"weight", 4294967296U}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"weight -1", provider_object({{"weight", -1}}), "invalid value: integer `-1`, expected u32"},
      {"weight 1.5", provider_object({{"weight", 1.5}}),
       "invalid type: floating point `1.5`, expected u32"},
      {"weight a whole double", provider_object({{"weight", 1.0}}),
       "invalid type: floating point `1.0`, expected u32"},
      {"weight true", provider_object({{"weight", true}}),
       "invalid type: boolean `true`, expected u32"},
      {"weight a string", provider_object({{"weight", "1"}}),
       "invalid type: string \"1\", expected u32"},
      {"weight null", provider_object({{"weight", nullptr}}), "invalid type: null, expected u32"},
      // Wrong types are found during the walk, missing members only after it.
      {"api_key 7 and no name", object({{"api_key", 7}, {"api_url", "u"}, {"weight", 1}}),
       "invalid type: integer `7`, expected a string"},
      {"weight wrong and api_url missing", object({{"name", "p"}, {"weight", "x"}}),
       "invalid type: string \"x\", expected u32"},
      // Of several wrong types, the one under the first key in byte order.
      {"name 1 and api_key 2", provider_object({{"name", 1}, {"api_key", 2}}),
       "invalid type: integer `2`, expected a string"},
      {"target_model_name before weight",
       provider_object({{"weight", -1}, {"target_model_name", 3}}),
       "invalid type: integer `3`, expected a string"},
      {"request_converter before response_converter",
       provider_object({{"response_converter", 5}, {"request_converter", object({{"name", 4}})}}),
       "invalid type: integer `4`, expected a string"},
      // A converter's error reads as it would at the top level.
      {"request_converter without config",
       provider_object({{"request_converter", object({{"name", "c"}})}}), "missing field `config`"},
      {"request_converter without name",
       provider_object({{"request_converter", object({{"config", nullptr}})}}),
       "missing field `name`"},
      {"response_converter 5", provider_object({{"response_converter", 5}}),
       "invalid type: integer `5`, expected struct ConfiguredPlugin"},
      {"response_converter a string", provider_object({{"response_converter", "c"}}),
       "invalid type: string \"c\", expected struct ConfiguredPlugin"},
      {"converter of one element", provider_object({{"request_converter", array({"c"})}}),
       "invalid length 1, expected struct ConfiguredPlugin with 2 elements"},
      {"converter of three elements", provider_object({{"request_converter", array({"c", 1, 2})}}),
       "invalid length 3, expected fewer elements in array"},
      {"converter of no elements", provider_object({{"request_converter", array({})}}),
       "invalid length 0, expected struct ConfiguredPlugin with 2 elements"},
      {"converter whose name is not a string", provider_object({{"request_converter", array({1})}}),
       "invalid type: integer `1`, expected a string"},
      // Neither object nor array.
      {"true", true, "invalid type: boolean `true`, expected struct Provider"},
      {"3", 3, "invalid type: integer `3`, expected struct Provider"},
      {"null", nullptr, "invalid type: null, expected struct Provider"},
      {"-2.5e-7", -2.5e-7, "invalid type: floating point `-2.5e-7`, expected struct Provider"},
      {"a string", "a \"b\"\n", R"(invalid type: string "a \"b\"\n", expected struct Provider)"},
      // The positional form.
      {"empty array", array({}), "invalid length 0, expected struct Provider with 7 elements"},
      {"two strings", array({"p", "u"}),
       "invalid length 2, expected struct Provider with 7 elements"},
      {"six valid elements", array({"p", "u", nullptr, 1, nullptr, nullptr}),
       "invalid length 6, expected struct Provider with 7 elements"},
      {"eight elements", array({"p", "u", nullptr, 1, nullptr, nullptr, nullptr, nullptr}),
       "invalid length 8, expected fewer elements in array"},
      {"eighth element not examined",
       array({"p", "u", nullptr, 1, nullptr, nullptr, nullptr, object({})}),
       "invalid length 8, expected fewer elements in array"},
      {"short array, first element null", array({nullptr, "u", nullptr}),
       "invalid type: null, expected a string"},
      {"long array, weight wrong", array({"p", "u", nullptr, 1.5, nullptr, nullptr, nullptr, 9}),
       "invalid type: floating point `1.5`, expected u32"},
      {"positional converter error", array({"p", "u", nullptr, 1, nullptr, nullptr, 5}),
       "invalid type: integer `5`, expected struct ConfiguredPlugin"},
  };
}

TEST(ProviderFromJson, ReportsTheFirstFaultWithItsText) {
  for (const ErrorCase& c : provider_errors()) {
    SCOPED_TRACE(c.what);
    // The table's input is const, so this read has to copy what it keeps, unlike the read that
    // moves its storage out.
    auto provider = Provider::from_json(c.input);
    ASSERT_FALSE(provider) << *provider;
    EXPECT_EQ(provider.error(), (RecordError{std::string(c.message), 0, 0}));
  }
}

// Asked to, the reader describes a wrongly typed value at the api_key's place by its kind alone;
// the verdict, every other member's description and every other text stay the same.
TEST(ProviderViewRead, ARedactedReadLeavesOutTheApiKeysValueOnly) {
  // Redaction goes by the member and not by matching text: with api_key "7" and name 7, the
  // message still shows the name's `7`. A sequence is described without its content, so its text
  // needs no marker.
  const ErrorCase cases[] = {
      {"an integer", provider_object({{"api_key", 7}}),
       "invalid type: integer `<redacted>`, expected a string"},
      {"a negative integer", provider_object({{"api_key", -2}}),
       "invalid type: integer `<redacted>`, expected a string"},
      {"a floating point number", provider_object({{"api_key", 1.5}}),
       "invalid type: floating point `<redacted>`, expected a string"},
      {"a boolean", provider_object({{"api_key", false}}),
       "invalid type: boolean `<redacted>`, expected a string"},
      {"a sequence, which shows no value", provider_object({{"api_key", array({7})}}),
       "invalid type: sequence, expected a string"},
      {"the positional form", array({"p", "u", 7, 1, nullptr, nullptr, nullptr}),
       "invalid type: integer `<redacted>`, expected a string"},
      {"another member's value equal to the key", provider_object({{"api_key", "7"}, {"name", 7}}),
       "invalid type: integer `7`, expected a string"},
      {"a converter's name", provider_object({{"request_converter", object({{"name", 7}})}}),
       "invalid type: integer `7`, expected a string"},
      {"a missing member", object({{"api_key", "weight"}, {"name", "p"}, {"api_url", "u"}}),
       "missing field `weight`"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto redacted = ProviderView::read(c.input, ApiKeyInErrors::Redacted);
    ASSERT_FALSE(redacted);
    EXPECT_EQ(redacted.error(), (RecordError{std::string(c.message), 0, 0}));
    // Without the second argument the same input must fail as well: redaction may change the
    // wording, not the verdict.
    EXPECT_FALSE(ProviderView::read(c.input));
  }
  const JsonValue valid = provider_object({{"api_key", "sk-test"}});
  auto read = ProviderView::read(valid, ApiKeyInErrors::Redacted);
  ASSERT_TRUE(read);
  // The setting affects error texts only. A valid record still carries its real key, so it equals
  // the one that from_json reads.
  EXPECT_EQ(Provider::from_view(*read), *Provider::from_json(valid));
}

TEST(ConfiguredPluginFromJson, ReportsTheFirstFaultWithItsText) {
  // As with a provider, types are judged before absence: {"name": null} reports the null and not
  // the missing config. When both members are missing, name is reported first.
  const ErrorCase cases[] = {
      {"empty object", object({}), "missing field `name`"},
      {"name missing before config", object({{"other", 1}}), "missing field `name`"},
      {"only config", object({{"config", 1}}), "missing field `name`"},
      {"only name", object({{"name", "c"}}), "missing field `config`"},
      {"Config in capitals", object({{"name", "c"}, {"Config", 1}}), "missing field `config`"},
      {"name a number", object({{"config", nullptr}, {"name", 1}}),
       "invalid type: integer `1`, expected a string"},
      {"name wrong and config missing", object({{"name", nullptr}}),
       "invalid type: null, expected a string"},
      {"true", true, "invalid type: boolean `true`, expected struct ConfiguredPlugin"},
      {"null", nullptr, "invalid type: null, expected struct ConfiguredPlugin"},
      {"one element", array({"c"}),
       "invalid length 1, expected struct ConfiguredPlugin with 2 elements"},
      {"three elements", array({"c", nullptr, 2}),
       "invalid length 3, expected fewer elements in array"},
      {"short array, name wrong", array({false}),
       "invalid type: boolean `false`, expected a string"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto plugin = ConfiguredPlugin::from_json(c.input);
    ASSERT_FALSE(plugin) << *plugin;
    EXPECT_EQ(plugin.error(), (RecordError{std::string(c.message), 0, 0}));
  }
}

TEST(RecordError, DebugFormQuotesTheMessage) {
  EXPECT_EQ((RecordError{"missing field `name`", 0, 0}).debug(),
            R"(Error("missing field `name`", line: 0, column: 0))");
  // The tab in the message comes out as a backslash and a t, so the debug form stays on one line.
  EXPECT_EQ((RecordError{"tab\there", 12, 345}).debug(),
            R"(Error("tab\there", line: 12, column: 345))");

  // A found string's quotes and escapes are escaped once more.
  auto provider = Provider::from_json(R"(a"b\c)");
  ASSERT_FALSE(provider);
  // Traced for the input a"b\c: the message quotes it as "a\"b\\c", and the debug form escapes
  // each of those quotes and backslashes again. The input's one quote ends up as \\\" and its one
  // backslash as four.
  EXPECT_EQ(provider.error().debug(),
            R"(Error("invalid type: string \"a\\\"b\\\\c\", expected struct Provider", )"
            R"(line: 0, column: 0))");
}

TEST(ProviderPrinting, ShowsTheMembersButNeverTheApiKey) {
  Provider provider = minimal_provider();
  // An unset key prints as <absent> and a set one as <redacted>, so the output tells whether there
  // is a key without showing it.
  EXPECT_EQ(printed(provider),
            R"(Provider { name: "tovaro", api_url: "https://example.test/v1", api_key: <absent>, )"
            R"(weight: 1, target_model_name: <absent>, request_converter: <absent>, )"
            R"(response_converter: <absent> })");

  provider.api_key = "sk-live-0123456789";
  provider.target_model_name = "m\n1";
  // Configs may hold secrets too, so only their kind and size are printed: this object has one
  // member, hence map (size 1), and the string below has 15 characters, hence string (size 15).
  // The other strings are printed in full with escapes, as the line break in "m\n1" shows.
  provider.request_converter = ConfiguredPlugin{"conv", object({{"token", "sk-conv-secret"}})};
  provider.response_converter = ConfiguredPlugin{"back", "sk-plain-secret"};
  EXPECT_EQ(
      printed(provider),
      R"(Provider { name: "tovaro", api_url: "https://example.test/v1", api_key: <redacted>, )"
      R"(weight: 1, target_model_name: "m\n1", )"
      R"(request_converter: ConfiguredPlugin { name: "conv", config: map (size 1) }, )"
      R"(response_converter: ConfiguredPlugin { name: "back", config: string (size 15) } })");
  // GoogleTest's own printing of a failed comparison goes through the same operator.
  EXPECT_EQ(testing::PrintToString(provider).find("sk-"), std::string::npos);
}

TEST(ProviderFromJson, NoErrorShowsAStringApiKey) {
  constexpr std::string_view SECRET = "sk-live-0123456789";
  const JsonValue key(SECRET);
  // Each input holds a valid string key and fails for another reason: a missing member, a wrong
  // value elsewhere or a wrong length. The last one also has the key as its surplus eighth
  // element. A new row must fail as well, or the assertion below stops the test.
  const JsonValue inputs[] = {
      object({{"api_key", key}}),
      object({{"api_key", key}, {"name", "p"}, {"api_url", "u"}}),
      provider_object({{"api_key", key}, {"weight", -1}}),
      provider_object({{"api_key", key}, {"target_model_name", 1}}),
      provider_object({{"api_key", key}, {"response_converter", array({})}}),
      array({"p", "u", key}),
      array({"p", "u", key, "1", nullptr, nullptr, nullptr}),
      array({"p", "u", key, 1, nullptr, nullptr, nullptr, key}),
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    SCOPED_TRACE(i);
    auto provider = Provider::from_json(inputs[i]);
    ASSERT_FALSE(provider);
    // Both the plain message and the debug form are searched. The secret has no character that
    // escaping would change, so a plain substring search would find it in either.
    EXPECT_THAT(
        provider.error(),
        testing::AllOf(
            testing::Field(&RecordError::message, testing::Not(testing::HasSubstr(SECRET))),
            testing::Property(&RecordError::debug, testing::Not(testing::HasSubstr(SECRET)))));
  }
}

}  // namespace
}  // namespace corvane::protocol
