// The C API as a C host calls it: loading, routes from providers' texts, the table of outcomes
// of a conversion, and one route converting on many threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/corvane.h"
#include "text_cases.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// ScopedClock is given this second and converted_answer expects it back as `created`, so a
// converted answer has fixed bytes that can be compared whole.
constexpr long long TEST_CLOCK = 1715944800;

// Reads in binary so that the bytes, and with them the line and column numbers in expected error
// texts, are those on disk. A file that cannot be opened has its fail bit set by the constructor,
// which the check after the read still sees. An empty file sets the fail bit of `text` only and
// gives an empty string.
std::string example(const char* name) {
  std::ifstream file(std::string(CORVANE_EXAMPLES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) throw std::runtime_error(std::string("cannot read example ") + name);
  return text.str();
}

// Lets a unique_ptr hand the plugin back through the C API's own function instead of `delete`.
// unique_ptr does not call it for a null handle, so a failed load frees nothing.
struct PluginFree {
  void operator()(corvane_plugin* plugin) const { corvane_plugin_free(plugin); }
};
struct RouteFree {
  void operator()(corvane_route* route) const { corvane_route_free(route); }
};
using PluginHandle = std::unique_ptr<corvane_plugin, PluginFree>;
using RouteHandle = std::unique_ptr<corvane_route, RouteFree>;

// Takes a text the library handed over, and frees it.
std::string take_text(char* text) {
  // The copy must be made before the text is freed. A null pointer becomes a visible marker, so a
  // call that failed without setting its error shows up as a text mismatch and not as a crash.
  std::string copy = text != nullptr ? text : "(no text)";
  corvane_text_free(text);
  return copy;
}

// Throws rather than asserts, because gtest's ASSERT macros cannot be used in a function that
// returns a value. The exception fails the calling test with the library's text as its message.
PluginHandle load_test_plugin() {
  char* error = nullptr;
  PluginHandle plugin(corvane_plugin_load(CORVANE_TEST_CLOCK_PLUGIN, &error));
  if (!plugin) throw std::runtime_error(take_text(error));
  return plugin;
}

// For tests that need a working route: a refusal ends the test with the refusal's text. Tests of
// the refusals themselves call corvane_route_new directly. The text goes over as pointer and
// length, so it needs no terminating zero.
RouteHandle make_route(const corvane_plugin* plugin, std::string_view provider) {
  char* error = nullptr;
  RouteHandle route(corvane_route_new(plugin, provider.data(), provider.size(), &error));
  if (!route) throw std::runtime_error(take_text(error));
  return route;
}

// Owns its bytes, so it can be compared after the result it came from is freed.
struct Converted {
  corvane_outcome outcome;
  std::string data;
};

// The data pointer belongs to the result, so the bytes are copied by their size before
// corvane_result_free. A null route is passed on unchecked, which is how a test reaches the fatal
// outcome for a missing route.
Converted convert(const corvane_route* route, std::string_view body) {
  corvane_result* result = corvane_convert(route, body.data(), body.size());
  size_t size = 0;
  const char* data = corvane_result_data(result, &size);
  Converted converted{corvane_result_outcome(result), std::string(data, size)};
  corvane_result_free(result);
  return converted;
}

// The url is pasted in without JSON escaping, so it must hold no quote or backslash. For the url
// `u` the text is {"created":1715944800,"data":[{"url":"u"}]}, with no spaces and `created` first,
// since callers compare bytes.
std::string converted_answer(std::string_view url) {
  return R"({"created":)" + std::to_string(TEST_CLOCK) + R"(,"data":[{"url":")" +
         std::string(url) + R"("}]})";
}

// Sets the test plugin's clock through the environment, which the whole process shares. Create it
// before starting threads that convert, and keep it until they are done. The destructor unsets the
// variable and does not bring back an earlier value, so nested scopes would leave the outer one
// without its clock. Copying is deleted because a copy's end would unset the variable too early.
class ScopedClock {
 public:
  explicit ScopedClock(const char* setting) { ::setenv(VARIABLE, setting, 1); }
  ~ScopedClock() { ::unsetenv(VARIABLE); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  static constexpr const char* VARIABLE = "CORVANE_TEST_CLOCK_SECONDS";
};

// The literals pin the release and the macros check that library and header agree, so a version
// change has to be made here as well.
TEST(CApi, VersionIsTheProjectsOwnAndTheHeaders) {
  EXPECT_STREQ(corvane_version(), "0.1.0");
  EXPECT_STREQ(corvane_version(), CORVANE_VERSION);
  // The number is major * 1000000 + minor * 1000 + patch: 0.1.0 gives 0 + 1000 + 0.
  EXPECT_EQ(corvane_version_number(), 1000);
  EXPECT_EQ(corvane_version_number(), CORVANE_VERSION_NUMBER);
}

TEST(CApi, RefusesAPluginOfAnotherMajorVersionNamingBoth) {
  char* error = nullptr;
  PluginHandle refused(corvane_plugin_load(CORVANE_OTHER_MAJOR_PLUGIN, &error));
  EXPECT_EQ(refused, nullptr);
  // Takes the header's number apart and raises the major part by one: 1000 gives 1000 / 1000000 +
  // 1 = 1, then 1000 / 1000 % 1000 = 1, then 1000 % 1000 = 0, so the refused plugin must call
  // itself 1.1.0.
  const std::string other = std::to_string(CORVANE_VERSION_NUMBER / 1000000 + 1) + "." +
                            std::to_string(CORVANE_VERSION_NUMBER / 1000 % 1000) + "." +
                            std::to_string(CORVANE_VERSION_NUMBER % 1000);
  EXPECT_EQ(take_text(error), "cannot load plugin " CORVANE_OTHER_MAJOR_PLUGIN
                              ": it is of version " + other +
                                  ", and this host (" CORVANE_VERSION ") understands 0.1.x only");
}

TEST(CApi, LoadsTheNamedPluginOrTheOneBesideItAndExplainsAMissingOne) {
  EXPECT_NE(load_test_plugin(), nullptr);
  char* error = nullptr;
  PluginHandle beside(corvane_plugin_load(nullptr, &error));  // libcorvane.so of this build
  EXPECT_NE(beside, nullptr) << take_text(error);

  // `error` is used again here: the load before it succeeded, and its take_text runs only if the
  // expectation fails. Only the start of the message is compared, as what follows the path is the
  // system's own wording.
  PluginHandle missing(corvane_plugin_load("/nonexistent/libcorvane.so", &error));
  EXPECT_EQ(missing, nullptr);
  EXPECT_THAT(take_text(error), HasSubstr("cannot load plugin /nonexistent/libcorvane.so: "));
  // A host that does not want the text may pass no place for it, and still gets null.
  EXPECT_EQ(corvane_plugin_load("/nonexistent/libcorvane.so", nullptr), nullptr);
}

TEST(CApi, RouteRefusesABadProviderWithThePluginsTextAndNeverShowsTheKey) {
  PluginHandle plugin = load_test_plugin();
  struct Case {
    std::string provider;
    std::string error;
  };
  // The first text is 8 bytes long, hence column 8. The last two cases put an integer where the
  // key's string belongs, once by name and once by position in an array. Both must give the same
  // text with `<redacted>` in place of the number, even when more elements follow.
  const std::vector<Case> cases = {
      {R"({"name":)", "EOF while parsing a value at line 1 column 8"},
      {"null", "provider is not found"},
      {example("provider_invalid.json"),
       R"(Failed to deserialize model provider value: Error("missing field `weight`", line: 0, column: 0))"},
      {R"({"name":"a","api_url":"b","weight":1,"api_key":98765432123})",
       "Failed to deserialize model provider value: Error(\"invalid type: integer `<redacted>`, "
       "expected a string\", line: 0, column: 0)"},
      {R"(["a","b",7,1,null,null,null,"extra"])",
       "Failed to deserialize model provider value: Error(\"invalid type: integer `<redacted>`, "
       "expected a string\", line: 0, column: 0)"},
  };
  for (const Case& bad : cases) {
    char* error = nullptr;
    RouteHandle route(
        corvane_route_new(plugin.get(), bad.provider.data(), bad.provider.size(), &error));
    EXPECT_EQ(route, nullptr) << bad.provider;
    // The whole text is compared, so a key showing up anywhere in it would fail the case.
    EXPECT_EQ(take_text(error), bad.error) << bad.provider;
  }
  char* error = nullptr;
  // With a plugin, the text `null` gives "provider is not found"; without one, the missing plugin
  // has to be reported instead.
  EXPECT_EQ(corvane_route_new(nullptr, "null", 4, &error), nullptr);
  EXPECT_THAT(take_text(error), HasSubstr("needs a plugin"));
}

// The table every host is held to: a route's refusals and the plugin's failures, byte for byte.
TEST(CApi, GivesEachCasesTextAsEveryHostDoes) {
  PluginHandle plugin = load_test_plugin();
  for (const auto& row : corvane::testing_texts::read_text_cases(CORVANE_TEXT_CASES)) {
    SCOPED_TRACE(row.name);
    char* error = nullptr;
    RouteHandle route(
        corvane_route_new(plugin.get(), row.provider.data(), row.provider.size(), &error));
    // A refused row's text is the error of making the route, and there is nothing to convert. Any
    // other row must have a body, because it is dereferenced below, and its text is then the data
    // of a failed conversion.
    if (row.refused) {
      EXPECT_EQ(route, nullptr);
      EXPECT_EQ(take_text(error), row.text);
      continue;
    }
    // Stops the test here, since converting on a null route would only report the missing route
    // and hide the real error. The text is taken only when the assertion fails.
    ASSERT_NE(route, nullptr) << take_text(error);
    const Converted got = convert(route.get(), *row.body);
    EXPECT_EQ(got.outcome, CORVANE_FAILED);
    EXPECT_EQ(got.data, row.text);
  }
}

TEST(CApi, EachOutcomeWithItsBytes) {
  PluginHandle plugin = load_test_plugin();
  RouteHandle route = make_route(plugin.get(), example("provider.json"));
  RouteHandle other = make_route(plugin.get(), example("provider_other_endpoint.json"));
  struct Case {
    const char* name;
    // Borrowed, like `clock` below: the handles and the clock's string are declared before the
    // table and must outlive it.
    const corvane_route* route;
    std::string body;
    const char* clock;
    corvane_outcome outcome;
    std::string data;
  };
  const std::string answer = example("upstream_answer.json");
  // The converted answer has to carry this address whole, with its query, `&` and `%2F` unchanged.
  // The adjacent literals join into one string without a break.
  const std::string image =
      "https://images.example.com/generated/2024/05/17/7f3c9a1e-4b2d-4e8a-9c61-2d5f0b8e1a34.png"
      "?X-Expires=1715944800&X-Credential=AKMVQLBKU4T0K3H2%2F20240517%2Fimages"
      "&X-Signature=4d2f8e0c9b1a7e6d5c4b3a29181706f5e4d3c2b1a0f9e8d7c6b5a4938271605f";
  const std::string clock = std::to_string(TEST_CLOCK);
  // Every row but the last two uses the fixed clock. A clock of -1 is still a number and makes an
  // ordinary failure, while `soon` cannot be read as one and is fatal. The unchanged row expects
  // no data: the host already has the upstream's bytes.
  const std::vector<Case> cases = {
      {"converted", route.get(), answer, clock.c_str(), CORVANE_CONVERTED, converted_answer(image)},
      {"another endpoint", other.get(), answer, clock.c_str(), CORVANE_UNCHANGED, ""},
      {"broken answer", route.get(), example("broken_answer.json"), clock.c_str(), CORVANE_FAILED,
       "trailing comma at line 4 column 93"},
      {"no image", route.get(), R"({"output":{}})", clock.c_str(), CORVANE_FAILED,
       "image field is not found"},
      {"empty answer", route.get(), "", clock.c_str(), CORVANE_FAILED,
       "EOF while parsing a value at line 1 column 0"},
      {"clock before 1970", route.get(), answer, "-1", CORVANE_FAILED,
       "second time provided was later than self"},
      {"fatal failure", route.get(), answer, "soon", CORVANE_FATAL,
       "CORVANE_TEST_CLOCK_SECONDS is not a whole number"},
  };
  for (const Case& row : cases) {
    // Lives for one row, so each conversion sees its own row's clock and none is left set after
    // the loop.
    const ScopedClock scoped(row.clock);
    const Converted got = convert(row.route, row.body);
    EXPECT_EQ(got.outcome, row.outcome) << row.name;
    EXPECT_EQ(got.data, row.data) << row.name;
  }
  const Converted no_route = convert(nullptr, answer);
  EXPECT_EQ(no_route.outcome, CORVANE_FATAL);
  EXPECT_THAT(no_route.data, HasSubstr("needs a route"));
}

// An answer as a C host reads it.
struct TakenAnswer {
  unsigned status;
  corvane_upstream_headers upstream_headers;
  std::vector<std::pair<std::string, std::string>> headers;
  // None and empty are different results: the unchanged row expects none, the HEAD row a body that
  // is there but has no bytes.
  std::optional<std::string> body;  // none: the upstream's goes on
  std::string message, outcome, reason;

  // Compares the headers as an ordered list, so a change in their order fails a row too.
  friend bool operator==(const TakenAnswer&, const TakenAnswer&) = default;
  // gtest prints both sides with this when a row differs; without it the failure would show raw
  // bytes.
  friend std::ostream& operator<<(std::ostream& out, const TakenAnswer& answer) {
    out << answer.status << " upstream headers " << answer.upstream_headers << " [";
    for (const auto& [name, value] : answer.headers) out << name << ": " << value << "; ";
    return out << "] " << answer.body.value_or("(upstream's)") << " message '" << answer.message
               << "' " << answer.outcome << "/" << answer.reason;
  }
};

// Takes the answer over: copies everything out and then frees it, so a caller can pass a freshly
// made answer straight in and must not use it afterwards.
TakenAnswer take_answer(corvane_answer* answer) {
  TakenAnswer taken{corvane_answer_status(answer), corvane_answer_upstream_headers(answer), {},
                    std::nullopt, corvane_answer_message(answer), corvane_answer_outcome(answer),
                    corvane_answer_reason(answer)};
  for (size_t index = 0; index < corvane_answer_header_count(answer); ++index) {
    const char* value = nullptr;
    const char* name = corvane_answer_header(answer, index, &value);
    taken.headers.emplace_back(name, value);
  }
  // Checked for every answer taken: the index just past the last header gives null, and a caller
  // may leave out the place for the value.
  EXPECT_EQ(corvane_answer_header(answer, corvane_answer_header_count(answer), nullptr), nullptr);
  size_t size = 0;
  // A null pointer leaves the body unset, while a pointer with size 0 sets an empty string. The
  // pointer decides, not the size.
  if (const char* body = corvane_answer_body(answer, &size)) taken.body.emplace(body, size);
  corvane_answer_free(answer);
  return taken;
}

// Goes the way a host does: convert, then ask for the client's answer with the same body again.
// The body is needed twice because a failed result holds only the plugin's message, while the
// answer may carry an error that the platform wrote in the body. The result is freed after the
// answer has been copied.
TakenAnswer answer_for(const corvane_route* route, std::string_view body,
                       const char* upstream_request_id = nullptr) {
  corvane_result* result = corvane_convert(route, body.data(), body.size());
  TakenAnswer taken =
      take_answer(corvane_answer_for(result, body.data(), body.size(), upstream_request_id));
  corvane_result_free(result);
  return taken;
}

TEST(CApi, TheClientsAnswerForEachOutcome) {
  PluginHandle plugin = load_test_plugin();
  RouteHandle route = make_route(plugin.get(), example("provider.json"));
  RouteHandle other = make_route(plugin.get(), example("provider_other_endpoint.json"));
  // Must come before the table: the conversions run while `cases` is being initialised, not in the
  // loop at the end.
  const ScopedClock scoped(std::to_string(TEST_CLOCK).c_str());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers json = {{"content-type", "application/json"}};
  const Headers own = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
  // The rows with status 502 expect this extra header; the 500 and the 504 do not.
  Headers own_502 = own;
  own_502.emplace_back("x-should-retry", "false");
  // The id comes from `request_id` inside the platform's error body, as no upstream id is passed
  // for that row.
  Headers own_502_with_id = own_502;
  own_502_with_id.emplace_back("x-request-id", "5e1c-77");
  const std::string platform_error =
      R"({"code":"DataInspectionFailed","message":"Input data may contain inappropriate content.","request_id":"5e1c-77"})";
  const std::string answer = example("upstream_answer.json");
  struct Case {
    const char* name;
    TakenAnswer got, expected;
  };
  // One platform error is used twice. Inside a 200 it becomes a 502 of type `server_error`, and
  // `message` still holds the plugin's own failure; as a 429 it keeps its status and becomes a
  // `rate_limit_error`. In both, the client's body has the platform's message and code. The
  // converted row takes its body from convert, whose bytes the test of outcomes pins.
  const Case cases[] = {
      {"converted", answer_for(route.get(), answer),
       {200, CORVANE_UPSTREAM_HEADERS_NOT_OF_BODY, json, convert(route.get(), answer).data, "",
        "converted", ""}},
      {"unchanged", answer_for(other.get(), answer),
       {200, CORVANE_UPSTREAM_HEADERS_ALL, {}, std::nullopt, "", "unchanged", ""}},
      {"failed", answer_for(route.get(), R"({"output":{}})"),
       {502, CORVANE_UPSTREAM_HEADERS_NONE, own_502,
        R"({"error":{"message":"image field is not found","type":"response_conversion_error"}})",
        "image field is not found", "failed", "plugin_error"}},
      {"the platform's error in a 200", answer_for(route.get(), platform_error),
       {502, CORVANE_UPSTREAM_HEADERS_NONE, own_502_with_id,
        R"({"error":{"message":"Input data may contain inappropriate content.","type":"server_error","code":"DataInspectionFailed"}})",
        "image field is not found", "failed", "plugin_error"}},
      {"fatal", answer_for(nullptr, answer),
       {500, CORVANE_UPSTREAM_HEADERS_NONE, own,
        R"({"error":{"message":"corvane_convert needs a route and the answer's bytes","type":"response_conversion_error"}})",
        "corvane_convert needs a route and the answer's bytes", "fatal", "fatal"}},
      {"refused: too large",
       take_answer(corvane_refusal_answer("too_large", "max_body_size", nullptr)),
       {502, CORVANE_UPSTREAM_HEADERS_NONE, own_502,
        R"({"error":{"message":"the upstream answer is larger than max_body_size","type":"response_conversion_error"}})",
        "the upstream answer is larger than max_body_size", "refused", "too_large"}},
      {"upstream timed out, its id kept",
       take_answer(corvane_refusal_answer("upstream_timed_out", nullptr, "5e1c-77")),
       {504, CORVANE_UPSTREAM_HEADERS_NONE,
        Headers{own[0], own[1], {"x-request-id", "5e1c-77"}},
        R"({"error":{"message":"the upstream timed out before its answer's end","type":"response_conversion_error"}})",
        "the upstream timed out before its answer's end", "upstream_failed",
        "upstream_timed_out"}},
      {"the platform's 429",
       take_answer(corvane_error_answer(429, platform_error.data(), platform_error.size(), 0)),
       {429, CORVANE_UPSTREAM_HEADERS_NOT_OF_BODY, Headers{json[0], {"x-request-id", "5e1c-77"}},
        R"({"error":{"message":"Input data may contain inappropriate content.","type":"rate_limit_error","code":"DataInspectionFailed"}})",
        "Input data may contain inappropriate content.", "platform_error", "translated"}},
      {"an HTML 503 passed", take_answer(corvane_error_answer(503, "<p>busy</p>", 11, 1)),
       {503, CORVANE_UPSTREAM_HEADERS_ALL, {}, std::nullopt, "", "platform_error", "passed"}},
      {"HEAD", take_answer(corvane_head_answer()),
       {200, CORVANE_UPSTREAM_HEADERS_NOT_OF_BODY, json, "", "", "unchanged", ""}},
  };
  for (const Case& row : cases) EXPECT_EQ(row.got, row.expected) << row.name;
  // `plugin_error` is a reason that answers do carry, as the failed row shows, but not one that a
  // refusal can be made from, so the result is null, just as for no reason at all.
  EXPECT_EQ(corvane_refusal_answer("plugin_error", "x", nullptr), nullptr);
  EXPECT_EQ(corvane_refusal_answer(nullptr, "x", nullptr), nullptr);
}

// The client's request on a route: what goes upstream, or what the client is answered.
struct ConvertedRequest {
  corvane_request_outcome outcome;
  // 0 for a converted request, which goes upstream and has no answer for the client yet.
  unsigned status;
  std::string body, message;
  std::optional<std::string> authorization;
};

// Copies all parts before the request is freed. A null authorization means that no such header is
// sent; it is tested first because a std::string cannot be built from null.
ConvertedRequest convert_request(const corvane_route* route, std::string_view body) {
  corvane_request* request = corvane_convert_request(route, body.data(), body.size());
  size_t size = 0;
  const char* data = corvane_request_body(request, &size);
  const char* authorization = corvane_request_authorization(request);
  ConvertedRequest got{corvane_request_outcome_of(request), corvane_request_status(request),
                       std::string(data, size), corvane_request_message(request),
                       authorization ? std::optional<std::string>(authorization) : std::nullopt};
  corvane_request_free(request);
  return got;
}

TEST(CApi, ConvertsTheClientsRequestOrAnswersIt) {
  PluginHandle plugin = load_test_plugin();
  // examples/provider.json: api_key sk-example-0123456789abcdef, target_model_name image-gen-plus
  RouteHandle route = make_route(plugin.get(), example("provider.json"));
  // Has neither `api_key` nor `target_model_name`, so the client's own model must go through and
  // no authorization may appear.
  RouteHandle keyless = make_route(
      plugin.get(), R"({"name":"p","api_url":"https://models.example.com/gen","weight":1})");
  // A key that no header can carry still makes a route for the answers.
  RouteHandle unsendable = make_route(
      plugin.get(), R"({"name":"p","api_url":"https://models.example.com/gen","weight":1,"api_key":"sk 1"})");
  // Expected from the first row's request: the model `dall-e-3` gives way to the provider's
  // `image-gen-plus`, the prompt moves into a user message, and the size 1024x1024 is written
  // 1024*1024. Compared as bytes, so the order of members counts.
  const std::string platform =
      R"({"model":"image-gen-plus","input":{"messages":[{"role":"user","content":[{"text":"a fox"}]}]},"parameters":{"size":"1024*1024"}})";
  // Expected twice, as the plain message and inside the JSON error. It is pasted there unescaped,
  // so it must hold no quote or backslash; the same goes for `unsendable_key`.
  const std::string not_one =
      "n must be 1: the gateway answers with one image, so more would be generated and lost";
  const std::string unsendable_key =
      "the provider's api_key cannot be sent in a header: it must be printable ASCII without "
      "spaces";
  struct Case {
    const char* name;
    const corvane_route* route;
    std::string body;
    ConvertedRequest expected;
  };
  // The two errors differ in whose mistake they are: `n` of 2 is the client's, so it gets 400 with
  // `param` naming the member, while a key that cannot be sent is the provider's, so a valid
  // request gets 500 and a null `param`.
  const std::vector<Case> cases = {
      {"converted with the provider's key", route.get(),
       R"({"model":"dall-e-3","prompt":"a fox","size":"1024x1024"})",
       {CORVANE_REQUEST_CONVERTED, 0, platform, "", "Bearer sk-example-0123456789abcdef"}},
      {"the client's model and no key", keyless.get(), R"({"model":"m1","prompt":"a fox"})",
       {CORVANE_REQUEST_CONVERTED, 0,
        R"({"model":"m1","input":{"messages":[{"role":"user","content":[{"text":"a fox"}]}]}})", "",
        std::nullopt}},
      {"refused", route.get(), R"({"prompt":"a fox","n":2})",
       {CORVANE_REQUEST_REFUSED, 400,
        R"({"error":{"message":")" + not_one +
            R"(","type":"invalid_request_error","param":"n","code":null}})",
        not_one, std::nullopt}},
      {"a key no header carries", unsendable.get(), R"({"prompt":"a fox"})",
       {CORVANE_REQUEST_FATAL, 500,
        R"({"error":{"message":")" + unsendable_key +
            R"(","type":"server_error","param":null,"code":null}})",
        unsendable_key, std::nullopt}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const ConvertedRequest got = convert_request(row.route, row.body);
    // Compared member by member, so that a failure names the part that differs.
    EXPECT_EQ(got.outcome, row.expected.outcome);
    EXPECT_EQ(got.status, row.expected.status);
    EXPECT_EQ(got.body, row.expected.body);
    EXPECT_EQ(got.message, row.expected.message);
    EXPECT_EQ(got.authorization, row.expected.authorization);
  }
  const ConvertedRequest no_route = convert_request(nullptr, "{}");
  EXPECT_EQ(no_route.outcome, CORVANE_REQUEST_FATAL);
  EXPECT_EQ(no_route.status, 500u);
  EXPECT_THAT(no_route.message, HasSubstr("needs a route"));
}

TEST(CApi, TellsWhichRoutesConvertTheClientsRequests) {
  PluginHandle plugin = load_test_plugin();
  const std::string platform =
      "https://models.example.com/api/v1/services/aigc/multimodal-generation/generation";
  // `more` is added right after the closing quote of `api_url`, so it must be empty or begin with
  // a comma, as in ,"api_key":"sk 1".
  const auto provider = [](const std::string& api_url, const char* more = "") {
    return R"({"name":"p","weight":1,"api_url":")" + api_url + "\"" + more + "}";
  };
  const struct {
    const char* name;
    std::string provider;
    int converts;
  } cases[] = {
      {"the platform's endpoint", example("provider.json"), 1},
      {"another endpoint", example("provider_other_endpoint.json"), 0},
      {"the path not at the end", provider(platform + "/more"), 0},
      // the route refuses to convert with this key, but it is still the platform's endpoint
      {"an api_key no header carries", provider(platform, R"(,"api_key":"sk 1")"), 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RouteHandle route = make_route(plugin.get(), row.provider);
    EXPECT_EQ(corvane_route_converts_requests(route.get()), row.converts);
  }
  // There is no error to return here, so a missing route simply counts as one that does not
  // convert.
  EXPECT_EQ(corvane_route_converts_requests(nullptr), 0);
}

// An exception must not leave a C function, so corvane_convert has to turn this one into a fatal
// result with a text.
TEST(CApi, ExhaustedMemoryOnTheHostsSideIsAFatalResult) {
  char* error = nullptr;
  PluginHandle plugin(corvane_plugin_load(CORVANE_MISBEHAVING_PLUGIN, &error));
  ASSERT_NE(plugin, nullptr) << take_text(error);
  RouteHandle route = make_route(plugin.get(), example("provider.json"));
  // the test plugin throws std::bad_alloc out of its drive for this body
  const Converted got = convert(route.get(), "bad_alloc");
  EXPECT_EQ(got.outcome, CORVANE_FATAL);
  EXPECT_EQ(got.data, "out of memory");
}

// The handles are released in the opposite order to the other tests, where the route, declared
// later, goes first.
TEST(CApi, RoutesOutliveThePluginHandle) {
  PluginHandle plugin = load_test_plugin();
  RouteHandle route = make_route(plugin.get(), example("provider.json"));
  plugin.reset();  // the module stays loaded for the route
  const ScopedClock scoped(std::to_string(TEST_CLOCK).c_str());
  EXPECT_EQ(convert(route.get(), example("upstream_answer.json")).outcome, CORVANE_CONVERTED);
}

TEST(CApi, EightThreadsConvertOnOneRoute) {
  // Set before any thread starts and removed after all have ended, since changing the environment
  // while other threads read it is a data race. The fixed second also keeps `created` the same in
  // every round.
  const ScopedClock scoped(std::to_string(TEST_CLOCK).c_str());
  PluginHandle plugin = load_test_plugin();
  RouteHandle route = make_route(plugin.get(), example("provider.json"));
  const std::string answer = example("upstream_answer.json");
  const std::string broken = example("broken_answer.json");
  // Made on one thread first, as the measure for the answers made in parallel.
  const std::string expected = convert(route.get(), answer).data;
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 500;
  // One slot for each thread, written by that thread alone, so the counts need no lock.
  std::vector<int> wrong(THREADS, 0);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so `wrong` is read
    // only after the last write to it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // `t` is copied because the loop goes on changing it; what is captured by reference outlives
      // the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < ROUNDS; ++i) {
          // Every fourth round fails, 125 of a thread's 500, and `t` shifts which ones: thread 0
          // fails in rounds 0, 4, 8 and thread 1 in rounds 3, 7, 11. Failures and successes so
          // meet on the one route, and an error text leaking into another thread's result would be
          // counted.
          const bool fails = (i + t) % 4 == 0;
          const Converted got = convert(route.get(), fails ? broken : answer);
          const bool right = fails ? got.outcome == CORVANE_FAILED &&
                                         got.data == "trailing comma at line 4 column 93"
                                   : got.outcome == CORVANE_CONVERTED && got.data == expected;
          if (!right) ++wrong[static_cast<std::size_t>(t)];
        }
      });
    }
  }
  EXPECT_THAT(wrong, testing::Each(0));
}

}  // namespace
