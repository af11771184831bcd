// The client's answer for every outcome, as every host sends it: status, the headers set, which
// of the upstream's go on, the exact body, the log's text and the account's names.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/host/answer.h"
#include "corvane/host/loader.h"
#include "corvane/host/request.h"

namespace corvane::host {
namespace {

using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

// What a client and the log should see for one answer. The tables below fill it by position, so
// the order of the fields matters. An empty reason stands for an outcome that has none, as with
// "converted" and "unchanged".
struct Expected {
  unsigned status;
  // Tells which of the upstream's headers go on. In these tests All goes with a body passed on as
  // it came, NotOfBody with one replaced or left out on an answer that still follows the
  // upstream's, and None with the gateway's own errors.
  UpstreamHeaders upstream_headers;
  Headers headers;
  AnswerBody body;
  std::string_view built;  // the body when Built
  // The log's text as it is, without JSON escapes: a quote or a control byte stands here raw while
  // the built body holds it escaped.
  std::string_view message;
  std::string_view outcome;
  std::string_view reason;
};

// Compares field by field with EXPECT, so one run shows each difference and not just the first.
// The outcome and reason are compared by the names the C functions give, which ties those names to
// the expectations too.
void expect_answer(const Answer& answer, const Expected& expected) {
  EXPECT_EQ(answer.status, expected.status);
  EXPECT_EQ(answer.upstream_headers, expected.upstream_headers);
  // The headers are copied into pairs so that the two lists compare as whole vectors: order and
  // count matter, and an extra or repeated header fails as a missing one does.
  Headers headers;
  for (const AnswerHeader& header : answer.headers) headers.emplace_back(header.name, header.value);
  EXPECT_EQ(headers, expected.headers);
  EXPECT_EQ(answer.body, expected.body);
  EXPECT_EQ(answer.built.view(), expected.built);
  EXPECT_EQ(answer.message, expected.message);
  EXPECT_EQ(corvane_outcome_name(answer.outcome), expected.outcome);
  EXPECT_EQ(corvane_reason_name(answer.reason), expected.reason);
  // every answer's account is a pair that can be counted
  EXPECT_GE(corvane_account_row(answer.outcome, answer.reason), 0);
}

// The headers of a 502 that the gateway makes itself. The 500 and 504 answers below go without
// x-should-retry, so this list can't serve for them.
const Headers OWN_502 = {{"content-type", "application/json"},
                         {"cache-control", "no-store"},
                         {"x-should-retry", "false"}};

// Makes a result by hand, so that conversion_answer is tested without loading a plugin. Only a
// Converted result gets a body; for the other outcomes converted_body stays as it was constructed.
RequestResult result(RequestOutcome outcome, std::string message = {}) {
  RequestResult made;
  made.outcome = outcome;
  if (outcome == RequestOutcome::Converted)
    made.converted_body = protocol::ByteBuffer::from_static(R"({"created":1,"data":[]})");
  made.message = std::move(message);
  return made;
}

// It has no request_id, so an x-request-id expected for this body can come only from the
// upstream's id given beside it.
constexpr std::string_view ANSWER_WITHOUT_IMAGE = R"({"output":{"choices":[]}})";
// The platform's own error, sent with status 200.
constexpr std::string_view PLATFORM_ERROR_IN_200 =
    R"({"code":"DataInspectionFailed","message":"Input data may contain inappropriate content.","request_id":"5e1c-77"})";
// The request_id isn't repeated in this body; it goes to the client as the x-request-id header
// instead. The platform's message and code are kept word for word.
constexpr std::string_view PLATFORM_ERROR_TRANSLATED =
    R"({"error":{"message":"Input data may contain inappropriate content.","type":"server_error","code":"DataInspectionFailed"}})";

TEST(Answer, ForEachOutcomeOfAConversion) {
  // The message is what the plugin reported. It can differ from the text the client reads: for a
  // platform error in a 200 the body has the platform's words, while Expected.message keeps the
  // plugin's.
  struct Case {
    std::string_view name;
    RequestOutcome outcome;
    std::string message;
    std::string_view upstream_body;
    std::string_view upstream_request_id;
    Expected expected;
  };
  // OWN_502 with the upstream's id at the end, where the comparison by order expects it.
  const Headers own_502_with_id = {{"content-type", "application/json"},
                                   {"cache-control", "no-store"},
                                   {"x-should-retry", "false"},
                                   {"x-request-id", "up-1"}};
  // The rows fix which id is sent: the upstream's own when it can be a header value, else the
  // request_id of the answer, else none. With "up-1" and "r-9" both present, "up-1" is sent. The
  // fatal row shows that a 500 keeps its own text and takes neither the platform's error nor its
  // id, though the body holds both.
  const Case cases[] = {
      {"converted", RequestOutcome::Converted, "", "{}", "up-1",
       {200, UpstreamHeaders::NotOfBody, {{"content-type", "application/json"}},
        AnswerBody::Converted, "", "", "converted", ""}},
      {"unchanged", RequestOutcome::Unchanged, "", "{}", "",
       {200, UpstreamHeaders::All, {}, AnswerBody::Upstream, "", "", "unchanged", ""}},
      {"failed", RequestOutcome::Failed, "image field is not found", ANSWER_WITHOUT_IMAGE, "",
       {502, UpstreamHeaders::None, OWN_502, AnswerBody::Built,
        R"({"error":{"message":"image field is not found","type":"response_conversion_error"}})",
        "image field is not found", "failed", "plugin_error"}},
      {"failed, the text escaped", RequestOutcome::Failed, "a \"quoted\"\nline\x01",
       ANSWER_WITHOUT_IMAGE, "",
       {502, UpstreamHeaders::None, OWN_502, AnswerBody::Built,
        R"({"error":{"message":"a \"quoted\"\nline\u0001","type":"response_conversion_error"}})",
        "a \"quoted\"\nline\x01", "failed", "plugin_error"}},
      {"failed, with the upstream's id", RequestOutcome::Failed, "image field is not found",
       ANSWER_WITHOUT_IMAGE, "up-1",
       {502, UpstreamHeaders::None, own_502_with_id, AnswerBody::Built,
        R"({"error":{"message":"image field is not found","type":"response_conversion_error"}})",
        "image field is not found", "failed", "plugin_error"}},
      {"failed, the upstream's id not a header", RequestOutcome::Failed,
       "image field is not found", ANSWER_WITHOUT_IMAGE, "up-1\r\nSet-Cookie: a=1",
       {502, UpstreamHeaders::None, OWN_502, AnswerBody::Built,
        R"({"error":{"message":"image field is not found","type":"response_conversion_error"}})",
        "image field is not found", "failed", "plugin_error"}},
      {"failed, the platform's request_id of the answer", RequestOutcome::Failed,
       "image field is not found", R"({"output":{"choices":[]},"request_id":"r-9"})", "",
       {502, UpstreamHeaders::None,
        {{"content-type", "application/json"},
         {"cache-control", "no-store"},
         {"x-should-retry", "false"},
         {"x-request-id", "r-9"}},
        AnswerBody::Built,
        R"({"error":{"message":"image field is not found","type":"response_conversion_error"}})",
        "image field is not found", "failed", "plugin_error"}},
      {"failed, the upstream's id before the answer's", RequestOutcome::Failed,
       "image field is not found", R"({"output":{"choices":[]},"request_id":"r-9"})", "up-1",
       {502, UpstreamHeaders::None, own_502_with_id, AnswerBody::Built,
        R"({"error":{"message":"image field is not found","type":"response_conversion_error"}})",
        "image field is not found", "failed", "plugin_error"}},
      {"failed on the platform's error in a 200", RequestOutcome::Failed,
       "image field is not found", PLATFORM_ERROR_IN_200, "",
       {502, UpstreamHeaders::None,
        {{"content-type", "application/json"},
         {"cache-control", "no-store"},
         {"x-should-retry", "false"},
         {"x-request-id", "5e1c-77"}},
        AnswerBody::Built, PLATFORM_ERROR_TRANSLATED, "image field is not found", "failed",
        "plugin_error"}},
      {"the platform's error in a 200, the upstream's id first", RequestOutcome::Failed,
       "image field is not found", PLATFORM_ERROR_IN_200, "up-1",
       {502, UpstreamHeaders::None, own_502_with_id, AnswerBody::Built,
        PLATFORM_ERROR_TRANSLATED, "image field is not found", "failed", "plugin_error"}},
      {"fatal", RequestOutcome::Fatal, "out of memory", PLATFORM_ERROR_IN_200, "",
       {500, UpstreamHeaders::None,
        {{"content-type", "application/json"}, {"cache-control", "no-store"}},
        AnswerBody::Built,
        R"({"error":{"message":"out of memory","type":"response_conversion_error"}})",
        "out of memory", "fatal", "fatal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The made result is a temporary that lives until expect_answer returns, so the answer may
    // still refer to it while it is compared.
    expect_answer(
        conversion_answer(result(c.outcome, c.message), c.upstream_body, c.upstream_request_id),
        c.expected);
  }
}

// Each reason is looked up by name and must come back as the reason of the answer. The status
// follows the reason: 504 for a timeout, 500 when there is no memory, and 502 for the rest.
TEST(Answer, ForEachRefusalOfAnUpstreamAnswer) {
  struct Case {
    std::string_view reason;
    unsigned status;
    std::string_view outcome;
    std::string_view message;
  };
  const Case cases[] = {
      {"too_large", 502, "refused", "the upstream answer is larger than corvane_max_body_size"},
      {"encoded", 502, "refused",
       "the upstream answer is content-encoded; the gateway converts identity-encoded answers "
       "only"},
      {"partial", 502, "refused",
       "the upstream answered with a part of its answer (206); the gateway converts whole "
       "answers only"},
      {"subrequests", 502, "refused",
       "the upstream answer is made of subrequests (as slice makes it); the gateway converts "
       "whole answers only"},
      {"no_memory", 500, "refused", "the gateway could not make room for the upstream answer"},
      {"upstream_broke_off", 502, "upstream_failed", "the upstream answer ended before its end"},
      {"upstream_timed_out", 504, "upstream_failed",
       "the upstream timed out before its answer's end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto answer = upstream_refusal_answer(c.reason, "corvane_max_body_size");
    // ASSERT ends the test here when a reason isn't known, since the optional is dereferenced
    // below.
    ASSERT_TRUE(answer.has_value());
    // The expected body is joined from plain text, which works because no message in the table has
    // a character that JSON must escape. A new message with a quote or a backslash would need
    // escaping here.
    const std::string body = R"({"error":{"message":")" + std::string(c.message) +
                             R"(","type":"response_conversion_error"}})";
    expect_answer(*answer,
                  {c.status, UpstreamHeaders::None,
                   c.status == 502 ? OWN_502
                                   : Headers{{"content-type", "application/json"},
                                             {"cache-control", "no-store"}},
                   AnswerBody::Built, body, c.message, c.outcome, c.reason});
  }
  // by the reason's value as by its name
  EXPECT_EQ(upstream_refusal_answer(CORVANE_REASON_UPSTREAM_TIMED_OUT, "")->status, 504u);
  // A plugin error is a known reason, but not one of a refused upstream answer, so there is no
  // answer for it, whether it is given by value or by name.
  EXPECT_FALSE(upstream_refusal_answer(CORVANE_REASON_PLUGIN_ERROR, "").has_value());
  // the one text that names the host's own setting
  EXPECT_EQ(upstream_refusal_answer("too_large", "max_body_size")->message,
            "the upstream answer is larger than max_body_size");
  EXPECT_FALSE(upstream_refusal_answer("plugin_error", "x").has_value());
  EXPECT_FALSE(upstream_refusal_answer("", "x").has_value());
}

// The traces share one scope and add up, so a failure in a later step prints the earlier ones too;
// the one set last names the step that failed.
TEST(Answer, ForThePlatformsErrorsHeadAndRefusedRequests) {
  SCOPED_TRACE("a 400 translated, the platform's id as x-request-id");
  // The last argument tells whether the upstream sent its own x-request-id. Here it didn't, so
  // "r-1" is taken from the body. The error's type follows the status: invalid_request_error for
  // 400, and rate_limit_error for the 429 below.
  expect_answer(
      platform_error_answer(400, R"({"code":"InvalidParameter","message":"bad size","request_id":"r-1"})",
                            false),
      {400, UpstreamHeaders::NotOfBody,
       {{"content-type", "application/json"}, {"x-request-id", "r-1"}}, AnswerBody::Built,
       R"({"error":{"message":"bad size","type":"invalid_request_error","code":"InvalidParameter"}})",
       "bad size", "platform_error", "translated"});
  SCOPED_TRACE("a 429 whose upstream sent its own x-request-id, which goes on");
  // "r-2" is not set as a header: the upstream's x-request-id goes on under NotOfBody, and a
  // second one would give the client two ids.
  expect_answer(
      platform_error_answer(429, R"({"code":"Throttling","message":"slow down","request_id":"r-2"})",
                            true),
      {429, UpstreamHeaders::NotOfBody, {{"content-type", "application/json"}},
       AnswerBody::Built,
       R"({"error":{"message":"slow down","type":"rate_limit_error","code":"Throttling"}})",
       "slow down", "platform_error", "translated"});
  SCOPED_TRACE("an HTML 503 passes as it came");
  // The body isn't JSON, so nothing is translated. All the upstream's headers go on because they
  // still describe the body, and the message for the log is empty.
  expect_answer(platform_error_answer(503, "<html>busy</html>", false),
                {503, UpstreamHeaders::All, {}, AnswerBody::Upstream, "", "", "platform_error",
                 "passed"});
  SCOPED_TRACE("HEAD");
  // A HEAD answer has no body to convert, yet its content-type is set as for a converted answer,
  // and the upstream's headers about its own body stay behind.
  expect_answer(head_answer(), {200, UpstreamHeaders::NotOfBody,
                                {{"content-type", "application/json"}}, AnswerBody::Empty, "",
                                "", "unchanged", ""});
  SCOPED_TRACE("a refused request");
  const Headers refused = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
  // The second string names the parameter at fault and becomes "param"; when it is left empty, as
  // in the 413 below, "param" is null. The status picks the reason: 400 gives invalid_body and 413
  // gives body_too_large.
  expect_answer(
      request_refusal_answer(400, {"prompt must be a non-empty string", "prompt"}),
      {400, UpstreamHeaders::None, refused, AnswerBody::Built,
       R"({"error":{"message":"prompt must be a non-empty string","type":"invalid_request_error","param":"prompt","code":null}})",
       "prompt must be a non-empty string", "invalid_request", "invalid_body"});
  expect_answer(
      request_refusal_answer(413, {"the request body is too large", {}}),
      {413, UpstreamHeaders::None, refused, AnswerBody::Built,
       R"({"error":{"message":"the request body is too large","type":"invalid_request_error","param":null,"code":null}})",
       "the request body is too large", "invalid_request", "body_too_large"});
}

// The plugin itself fails on the platform's error sent as a 200; the client reads the platform.
TEST(Answer, ThePluginsFailureOnThePlatformsErrorIn200) {
  auto plugin = Plugin::load(CORVANE_PLUGIN);
  ASSERT_TRUE(plugin) << plugin.error();
  auto route = Route::read(
      R"({"name":"p","api_url":"https://models.example.com/api/v1/services/aigc/multimodal-generation/generation","weight":1})");
  ASSERT_TRUE(route) << route.error();
  RequestResult ran = route->run(*plugin, PLATFORM_ERROR_IN_200, OnExhaustedMemory::FatalOutcome);
  // The rest holds only for a failed run, so the test stops here if the plugin converts this body
  // or passes it on.
  ASSERT_EQ(ran.outcome, RequestOutcome::Failed);
  const Answer answer = conversion_answer(ran, PLATFORM_ERROR_IN_200);
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(answer.built.view(), PLATFORM_ERROR_TRANSLATED);
  EXPECT_EQ(answer.message, ran.message);  // the log keeps the plugin's own text
}

TEST(Answer, AnAnswersRequestIdIsTakenByTheHeaderRule) {
  struct Case {
    std::string_view body;
    std::optional<std::string> id;
  };
  // An id is taken only when the whole body is valid JSON, its top level is an object, and
  // request_id there is a string fit for a header. A space or a line break drops the id
  // altogether; it isn't cut or cleaned.
  const Case cases[] = {
      {R"({"output":{},"request_id":"0f6b9c2e-8d41-4a7b-b3e5-92c1d7a05e63"})",
       "0f6b9c2e-8d41-4a7b-b3e5-92c1d7a05e63"},
      // read as JSON: an escaped slash is the id's own byte
      {R"({"request_id":"urn:req\/1"})", "urn:req/1"},
      {R"({"request_id":"two words"})", std::nullopt},
      {R"({"request_id":"abc\r\nSet-Cookie: evil=1"})", std::nullopt},
      {R"({"request_id":7})", std::nullopt},
      {R"({"output":{"request_id":"nested"}})", std::nullopt},
      {R"([{"request_id":"in-array"}])", std::nullopt},
      {R"({"request_id":"r-1",})", std::nullopt},  // not JSON
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(answer_request_id(c.body), c.id);
  }
}

// Checks both the count of bytes sent and the log line made from the account. An empty reason or a
// missing time is written as "-", so the line keeps the same fields for every outcome.
TEST(Answer, TheAccount) {
  using std::chrono::nanoseconds;
  // Kept in a variable because its built body gives the expected size as well, both as a number
  // and in the line.
  const Answer failed =
      conversion_answer(result(RequestOutcome::Failed, "no"), ANSWER_WITHOUT_IMAGE);
  struct Case {
    AnswerAccount account;
    std::uint64_t answer_bytes;
    std::string line;
  };
  // The time is in seconds with six decimals, cut and not rounded: 1234567 ns is 0.001234. A byte
  // count that is passed in wins, so the first row gives 120 and not the 23 bytes of the made
  // body. Without one, an unchanged answer counts the upstream's 900 bytes, a built one its own
  // size (105 for the timeout), and HEAD counts 0.
  const Case cases[] = {
      {account_of(conversion_answer(result(RequestOutcome::Converted), "{}"),
                  nanoseconds(1'234'567), 900, 120),
       120, "outcome=converted reason=- time=0.001234 upstream_bytes=900 bytes=120"},
      {account_of(conversion_answer(result(RequestOutcome::Unchanged), "{}"), nanoseconds(7'000),
                  900),
       900, "outcome=unchanged reason=- time=0.000007 upstream_bytes=900 bytes=900"},
      {account_of(failed, nanoseconds(2'500'000'000), 25), failed.built.size(),
       "outcome=failed reason=plugin_error time=2.500000 upstream_bytes=25 bytes=" +
           std::to_string(failed.built.size())},
      {account_of(*upstream_refusal_answer("upstream_timed_out", ""), std::nullopt, 4096),
       105, "outcome=upstream_failed reason=upstream_timed_out time=- upstream_bytes=4096 bytes=105"},
      {account_of(head_answer(), std::nullopt, 0), 0,
       "outcome=unchanged reason=- time=- upstream_bytes=0 bytes=0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.account.answer_bytes, c.answer_bytes) << c.line;
    EXPECT_EQ(c.account.log_fields(), c.line);
  }
}

}  // namespace
}  // namespace corvane::host
