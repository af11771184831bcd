// What the client gets, for every way an answer of a converting location can end: its status,
// the headers the gateway sets, which of the upstream's headers go on with it, and its body. The
// texts of the gateway's own errors, the plugin's error in OpenAI's shape and the translation of
// the platform's own errors are written here once; the nginx module's bridge, the C API and the
// bindings on it answer through here. And the account of each answer (its outcome, reason,
// conversion time and bytes), which every host logs and counts alike.
//
// A host adds what is the transport's rather than the answer's: the Content-Length of the body
// it sends (or its chunking), and its own Date and Server.
#pragma once

#include "corvane/standard.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/byte_vector.h"
#include "corvane/host/image_request.h"
#include "corvane/host/outcome.h"
#include "corvane/host/request.h"

namespace corvane::host {

// Which of the upstream's header fields go on with an answer.
enum class UpstreamHeaders : std::uint8_t {
  All,        // every one as it came (the upstream's answer itself goes on)
  NotOfBody,  // every one but those that described the upstream's body and are not true of the
              // one sent: Content-Type (replaced), Content-Length, Content-Encoding,
              // Content-Range, Accept-Ranges, Last-Modified and ETag
  None,       // none: an answer of the gateway's own, whose upstream headers (caching, retry,
              // cookies) would describe an answer the client does not get
};

// Where an answer's body comes from.
enum class AnswerBody : std::uint8_t {
  Built,      // Answer::built: an error body made here
  Converted,  // the conversion's converted body (RequestResult::converted_body), sent as it is
  Upstream,   // the upstream's body, as it came
  Empty,      // no body (the answer to a HEAD)
};

struct AnswerHeader {
  std::string_view name;  // lower case, static storage
  std::string value;

  friend bool operator==(const AnswerHeader&, const AnswerHeader&) = default;
};

struct Answer {
  unsigned status = 500;
  UpstreamHeaders upstream_headers = UpstreamHeaders::None;
  // Set by the gateway, in this order, over any upstream field of the same name.
  std::vector<AnswerHeader> headers;
  AnswerBody body = AnswerBody::Built;
  ByteVector built;  // the body when AnswerBody::Built
  // The text for the log: the plugin's, the diagnostic, the refusal's; "" when nothing failed.
  std::string message;
  // The account: the outcome and, for one that is not a conversion, its reason (named by
  // corvane_outcome_name and corvane_reason_name).
  corvane_host_outcome outcome = CORVANE_OUTCOME_FATAL;
  corvane_reason reason = CORVANE_REASON_NONE;
};

// The error type of the plugin's failures and of the gateway's refusals of an upstream answer,
// whose body is {"error":{"message":…,"type":"response_conversion_error"}}.
inline constexpr std::string_view CONVERSION_ERROR_TYPE = "response_conversion_error";

// The body and text a host sends when it has no memory left to build an error answer.
inline constexpr std::string_view UNBUILT_ANSWER_MESSAGE = "the gateway could not build its answer";
inline constexpr std::string_view UNBUILT_ANSWER_BODY =
    R"({"error":{"message":"the gateway could not build its answer",)"
    R"("type":"response_conversion_error"}})";

// The client's answer for one conversion of an upstream 200 `upstream_body` (the body the
// plugin read), whose upstream sent `upstream_request_id` as its x-request-id ("" for none):
//   converted  200, the converted body, JSON, upstream headers not of the body
//   unchanged  200, the upstream's answer as it came
//   failed     502, {"error":{"message":<plugin's text>,"type":"response_conversion_error"}},
//              none of the upstream's headers, cache-control: no-store, x-should-retry: false
//              (the official clients retry a 5xx unless told that it would fail again); but
//              when the 200's body is the platform's own error ({"code":…,"message":…}), the
//              body is that error translated (the platform's message and code, type
//              "server_error"), the platform's request_id as x-request-id: the client reads why
//              the platform failed rather than what the plugin missed. The log keeps the
//              plugin's text and the account says failed/plugin_error.
//   fatal      500, as failed without x-should-retry, the diagnostic as its message.
// An error answer of the gateway's own carries the upstream's x-request-id when it passes
// is_safe_header_token, else the platform's request_id of `upstream_body` by the same rule
// (answer_request_id): the one choice of the id that every host sends.
// Throws std::bad_alloc only (send UNBUILT_ANSWER_BODY with the status then).
[[nodiscard]] Answer conversion_answer(const RequestResult& result, std::string_view upstream_body,
                                       std::string_view upstream_request_id = {});

// The gateway's refusals of an upstream answer before or while it is gathered, by their reason
// names: "too_large" (502), "encoded" (502), "partial" (502), "subrequests" (502),
// "no_memory" (500), and the upstream's answer ending early: "upstream_broke_off" (502),
// "upstream_timed_out" (504).
struct UpstreamRefusal {
  corvane_reason reason;     // its outcome (corvane_reason_outcome) is refused or upstream_failed
  unsigned status;
  std::string_view message;  // for "too_large" the text up to the name of the host's setting
};
[[nodiscard]] std::optional<UpstreamRefusal> find_upstream_refusal(corvane_reason reason) noexcept;
[[nodiscard]] std::optional<UpstreamRefusal> find_upstream_refusal(std::string_view reason) noexcept;

// An error answer of the gateway's own, status `status` and {"error":{"message":<message>,
// "type":"response_conversion_error"}}, in the failed answer's headers, accounted as `reason`
// (and its outcome). For a host that refuses by status and text. Throws std::bad_alloc only.
[[nodiscard]] Answer conversion_error_answer(unsigned status, std::string_view message,
                                             corvane_reason reason,
                                             std::string_view upstream_request_id = {});

// The answer to a refusal by its reason name, in the failed answer's shape and headers;
// "too_large"'s text ends with `size_setting`, the name of the host's setting for the limit
// (corvane_max_body_size in nginx, max_body_size in resty.corvane): the one text that differs by
// host. nullopt for a reason not above. Throws std::bad_alloc only.
[[nodiscard]] std::optional<Answer> upstream_refusal_answer(
    corvane_reason reason, std::string_view size_setting,
    std::string_view upstream_request_id = {});
[[nodiscard]] std::optional<Answer> upstream_refusal_answer(
    std::string_view reason, std::string_view size_setting,
    std::string_view upstream_request_id = {});

// The error type an OpenAI client is given for an answer's status.
[[nodiscard]] std::string_view openai_error_type(unsigned status) noexcept;

// The platform's error answer {"code":…,"message":…,"request_id":…} (an object whose "code" and
// "message" are strings) in OpenAI's shape, {"error":{"message":…,"type":…,"code":…}}, with
// the type for `status`; nullopt for any other body. `request_id` is the platform's when it
// passes is_safe_header_token, else empty; the body is the same whether it is kept or not.
struct PlatformError {
  ByteVector body;
  std::string message;  // the platform's message, for the log
  std::string request_id;
};
[[nodiscard]] std::optional<PlatformError> translate_platform_error(unsigned status,
                                                                    std::string_view body);

// The platform's request_id in an answer `body` that is not sent (a 200 the plugin could not
// convert): the string member "request_id" of the JSON object, when is_safe_header_token lets
// it; nullopt otherwise. Throws std::bad_alloc only.
[[nodiscard]] std::optional<std::string> answer_request_id(std::string_view body);

// The client's answer for an upstream error of status 400 to 599 with its whole `body`: the
// platform's own error translated (platform_error/translated: the status, JSON, the upstream's
// headers not of the body, and x-request-id from the platform's request_id unless the upstream
// sent one, `upstream_has_request_id`), or any other body as it came (platform_error/passed).
// Throws std::bad_alloc only.
[[nodiscard]] Answer platform_error_answer(unsigned status, std::string_view body,
                                           bool upstream_has_request_id);

// A HEAD whose upstream answered 200: no body to convert; the headers say what a GET would get,
// less its length (200, JSON, the upstream's headers not of the body).
[[nodiscard]] Answer head_answer();

// The client's answer for its own request refused (400 by the route's converter, or 413 for a
// body over the host's limit): the refusal in OpenAI's shape (refusal_answer), JSON,
// cache-control: no-store; the account says invalid_request/invalid_body or body_too_large.
// Throws std::bad_alloc only.
[[nodiscard]] Answer request_refusal_answer(unsigned status, const RequestRefusal& refusal);

// The account of one answer, for the log and the counters: what every host records alike.
struct AnswerAccount {
  corvane_host_outcome outcome = CORVANE_OUTCOME_FATAL;
  corvane_reason reason = CORVANE_REASON_NONE;
  // The plugin's run, when it ran.
  std::optional<std::chrono::nanoseconds> conversion_time;
  std::uint64_t upstream_bytes = 0;  // of the upstream's body, as read
  std::uint64_t answer_bytes = 0;    // of the body sent to the client

  // "outcome=<o> reason=<r|-> time=<seconds, 6 decimals|-> upstream_bytes=<n> bytes=<n>": the
  // names are the account's own, so nothing of an upstream's is in it.
  [[nodiscard]] std::string log_fields() const;
};

// The account of `answer`, whose body (for AnswerBody::Converted) had `converted_bytes` bytes.
[[nodiscard]] AnswerAccount account_of(const Answer& answer,
                                       std::optional<std::chrono::nanoseconds> conversion_time,
                                       std::uint64_t upstream_bytes,
                                       std::uint64_t converted_bytes = 0) noexcept;

}  // namespace corvane::host
