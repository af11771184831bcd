// The host library's one request path: what each kind of request gives, and the rules it keeps
// when a plugin breaks the boundary's promises or memory runs out on the host's side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/host/loader.h"
#include "corvane/host/request.h"
#include "corvane/json/reader.h"

namespace corvane::host {
namespace {

using testing::HasSubstr;

constexpr std::string_view PROVIDER =
    R"({"name":"tovaro","api_url":"https://models.example.com/api/v1/services/aigc/multimodal-generation/generation","weight":1,"api_key":"sk-test-key"})";
constexpr std::string_view ANSWER =
    R"({"output":{"choices":[{"message":{"content":[{"image":"https://img.example.com/a.png"}]}}]}})";

// A plugin that can't be loaded becomes an exception carrying the loader's own error text, so the
// test stops there with the reason instead of going on to dereference an empty result.
Plugin load(const char* path) {
  auto plugin = Plugin::load(path);
  if (!plugin) throw std::runtime_error(plugin.error());
  return std::move(*plugin);
}

// Text that doesn't parse throws with the reader's message. The text "null" does parse, so it
// gives a value holding JSON null, which is not the same input as having no provider pointer at
// all.
protocol::SharedValue shared(std::string_view text) {
  auto value = json::parse_json(text);
  if (!value) throw std::runtime_error(value.error().display());
  return protocol::SharedValue(std::move(*value));
}

TEST(RunRequest, EachKindOfRequest) {
  const Plugin plugin = load(CORVANE_PLUGIN);
  const protocol::SharedValue provider = shared(PROVIDER);
  const protocol::SharedValue null = shared("null");

  RequestResult converted = run_request(plugin, &provider, ANSWER, OnExhaustedMemory::EndProcess);
  EXPECT_EQ(converted.outcome, RequestOutcome::Converted);
  // This has to be an ASSERT: the next line dereferences the body, and an EXPECT would carry on
  // into an empty one.
  ASSERT_TRUE(converted.converted_body);
  EXPECT_THAT(std::string(converted.converted_body->view()),
              HasSubstr(R"("data":[{"url":"https://img.example.com/a.png"}]})"));

  struct Case {
    const char* name;
    const protocol::SharedValue* provider;
    std::optional<std::string_view> body;
    RequestOutcome outcome;
    std::string message;
  };
  // A missing provider pointer and a provider that is JSON null must end alike, as Failed with the
  // same text. The two body rows differ: no body at all is Fatal, while a body that doesn't parse
  // only fails the request. That body is the single byte "{", hence column 1 in the expected
  // error.
  const Case cases[] = {
      {"no provider entry", nullptr, ANSWER, RequestOutcome::Failed, "provider is not found"},
      {"a null provider", &null, ANSWER, RequestOutcome::Failed, "provider is not found"},
      {"no body", &provider, std::nullopt, RequestOutcome::Fatal,
       "the context has no upstream body"},
      {"a broken body", &provider, std::string_view("{"), RequestOutcome::Failed,
       "EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& row : cases) {
    RequestResult result =
        run_request(plugin, row.provider, row.body, OnExhaustedMemory::FatalOutcome);
    EXPECT_EQ(result.outcome, row.outcome) << row.name;
    EXPECT_THAT(result.message, HasSubstr(row.message)) << row.name;
    EXPECT_FALSE(result.converted_body) << row.name;
  }
}

TEST(RunRequest, BrokenPromisesOfAPluginAreFatal) {
  const Plugin plugin = load(CORVANE_MISBEHAVING_PLUGIN);
  // The first of each pair is sent as the request body, and this plugin picks its misbehaviour by
  // it. The second is the exact message expected, compared whole and not as a substring.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pending", "the plugin's task did not finish in its one drive"},
      {"not a std::exception",
       "the execution was abandoned with an exception that is not a std::exception"},
  };
  for (const auto& [body, message] : cases) {
    RequestResult result = run_request(plugin, nullptr, body, OnExhaustedMemory::EndProcess);
    EXPECT_EQ(result.outcome, RequestOutcome::Fatal) << body;
    EXPECT_EQ(result.message, message) << body;
  }
  // The same loaded plugin is used again after both fatal requests, so a Fatal outcome must not
  // stop it from serving the next one.
  EXPECT_EQ(run_request(plugin, nullptr, std::string_view("fine"), OnExhaustedMemory::EndProcess)
                .outcome,
            RequestOutcome::Unchanged);
}

TEST(RunRequestDeathTest, TheHostChoosesTheRuleForExhaustedMemory) {
  const Plugin plugin = load(CORVANE_MISBEHAVING_PLUGIN);
  // Under FatalOutcome the exhausted memory comes back as an ordinary result, so this call can run
  // in the test's own process.
  RequestResult result = run_request(plugin, nullptr, std::string_view("bad_alloc"),
                                     OnExhaustedMemory::FatalOutcome);
  EXPECT_EQ(result.outcome, RequestOutcome::Fatal);
  EXPECT_EQ(result.message, OUT_OF_MEMORY);
  // The same body under EndProcess must not return. The death test runs the call in a child
  // process, so the test run outlives it, and a call that did return would fail the test.
  EXPECT_DEATH((void)run_request(plugin, nullptr, std::string_view("bad_alloc"),
                                 OnExhaustedMemory::EndProcess),
               "");
}

}  // namespace
}  // namespace corvane::host
