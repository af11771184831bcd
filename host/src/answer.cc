// The client's answer for every outcome, and its account.
#include "corvane/host/answer.h"

#include <array>
#include <cstdio>
#include <utility>

#include "corvane/host/header_value.h"
#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "corvane/json/writer.h"

namespace corvane::host {
namespace {

// Turns the way a request ended into the answer a client gets: status, headers, which body to
// send, and the outcome and reason that hosts log. Conversion results, refusals of an upstream's
// answer, platform errors and refused client requests each have their own builder. The gateway's
// conversion errors share own_error and conversion_error_body, while a platform's error is
// rewritten by translate_platform_error where its body allows it. Upstream request ids pass
// is_safe_header_token before they are written into a header here. Once an answer is built,
// account_of takes its outcome, reason and body size, and log_fields prints them.
constexpr std::string_view JSON = "application/json";

// A row holds no outcome, because conversion_error_answer derives it from the reason with
// corvane_reason_outcome. A reason without a row gets no refusal answer. The too_large message
// stops after "larger than " since refusal_answer_of appends the size setting to it.
constexpr std::array<UpstreamRefusal, 7> UPSTREAM_REFUSALS{{
    {CORVANE_REASON_TOO_LARGE, 502, "the upstream answer is larger than "},
    {CORVANE_REASON_ENCODED, 502,
     "the upstream answer is content-encoded; the gateway converts identity-encoded answers "
     "only"},
    {CORVANE_REASON_PARTIAL, 502,
     "the upstream answered with a part of its answer (206); the gateway converts whole answers "
     "only"},
    {CORVANE_REASON_SUBREQUESTS, 502,
     "the upstream answer is made of subrequests (as slice makes it); the gateway converts whole "
     "answers only"},
    {CORVANE_REASON_NO_MEMORY, 500, "the gateway could not make room for the upstream answer"},
    {CORVANE_REASON_UPSTREAM_BROKE_OFF, 502, "the upstream answer ended before its end"},
    {CORVANE_REASON_UPSTREAM_TIMED_OUT, 504,
     "the upstream timed out before its answer's end"},
}};

// {"error":{"message":<message>,"type":"response_conversion_error"}}
ByteVector conversion_error_body(std::string_view message) {
  // The 64 covers the 59 bytes around a message that needs no escapes: 30 of fixed text, 2 quotes
  // for the message and 27 for the quoted type. Escapes can make the body longer than this
  // estimate.
  ByteVector body(message.size() + 64);
  body.append(R"({"error":{"message":)");
  json::write_json_string(message, body);
  body.append(R"(,"type":)");
  json::write_json_string(CONVERSION_ERROR_TYPE, body);
  body.append("}}");
  return body;
}

// An error answer of the gateway's own: JSON, none of the upstream's headers, never stored, and
// for a 502 the word that it would fail again; the upstream's id when a peer may read it.
Answer own_error(unsigned status, ByteVector body, std::string_view request_id) {
  // Outcome, reason and message are left to the caller, which must set them after this returns:
  // assigning the result replaces the whole answer, with anything set on it before.
  Answer answer;
  answer.status = status;
  answer.upstream_headers = UpstreamHeaders::None;
  answer.headers.push_back({"content-type", std::string(JSON)});
  answer.headers.push_back({"cache-control", "no-store"});
  // Only a 502 gets this header; the 500 and 504 answers go without it.
  if (status == 502) answer.headers.push_back({"x-should-retry", "false"});
  if (!request_id.empty()) answer.headers.push_back({"x-request-id", std::string(request_id)});
  answer.body = AnswerBody::Built;
  answer.built = std::move(body);
  return answer;
}

// An unsafe id becomes an empty one, which own_error takes as no id, so callers need a single
// check for both cases.
std::string_view safe_or_empty(std::string_view value) noexcept {
  return is_safe_header_token(value) ? value : std::string_view();
}

// The object's "request_id", which goes into a header: kept only when no peer could read it as
// more than one value; else the answer goes without it.
std::optional<std::string> safe_request_id(const json::JsonObject& object) {
  const json::JsonValue* id = object.find("request_id");
  // The order of the tests matters: the string is dereferenced only once the member is known to
  // exist and to be a string.
  if (id == nullptr || !id->is_string() || !is_safe_header_token(*id->if_string())) {
    return std::nullopt;
  }
  // A copy, since the object belongs to a document that the callers drop when they return.
  return std::string(*id->if_string());
}

}  // namespace

std::string_view openai_error_type(unsigned status) noexcept {
  // The four exact statuses come before the ranges, which would otherwise take them: 429 gives
  // rate_limit_error, while 422 falls through to invalid_request_error. A status outside 400 to
  // 599 gives api_error.
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    default:
      break;
  }
  if (status >= 400 && status < 500) return "invalid_request_error";
  if (status >= 500 && status < 600) return "server_error";
  return "api_error";
}

// Gives nothing unless the body is a JSON object whose "code" and "message" are both strings, so a
// numeric code leaves the body untranslated. For status 429, code "X" and message "m" it builds
// {"error":{"message":"m","type":"rate_limit_error","code":"X"}}. The status only selects the
// type.
std::optional<PlatformError> translate_platform_error(unsigned status, std::string_view body) {
  auto document = json::parse_json(body);
  if (!document) return std::nullopt;
  const json::JsonObject* object = document->if_object();
  if (object == nullptr) return std::nullopt;
  const json::JsonValue* code = object->find("code");
  const json::JsonValue* message = object->find("message");
  if (code == nullptr || message == nullptr || !code->is_string() || !message->is_string()) {
    return std::nullopt;
  }

  PlatformError error;
  error.body.append(R"({"error":{"message":)");
  json::write_json_string(*message->if_string(), error.body);
  error.body.append(R"(,"type":)");
  json::write_json_string(openai_error_type(status), error.body);
  error.body.append(R"(,"code":)");
  json::write_json_string(*code->if_string(), error.body);
  error.body.append("}}");
  error.message = *message->if_string();
  // A missing or unsafe id does not spoil the translation; the error just goes without one.
  if (auto id = safe_request_id(*object)) error.request_id = std::move(*id);
  return error;
}

// Finds the id in a body that need not be a platform error: any JSON object with a safe
// "request_id" will do.
std::optional<std::string> answer_request_id(std::string_view body) {
  auto document = json::parse_json(body);
  if (!document) return std::nullopt;
  const json::JsonObject* object = document->if_object();
  if (object == nullptr) return std::nullopt;
  return safe_request_id(*object);
}

Answer conversion_answer(const RequestResult& result, std::string_view upstream_body,
                         std::string_view upstream_request_id) {
  // An unsafe id from the upstream's header counts as missing from here on, so the one in the body
  // can take its place.
  const std::string_view upstream_id = safe_or_empty(upstream_request_id);
  Answer answer;
  switch (result.outcome) {
    case RequestOutcome::Converted:
      answer.status = 200;
      answer.upstream_headers = UpstreamHeaders::NotOfBody;
      answer.headers.push_back({"content-type", std::string(JSON)});
      // The converted bytes stay in the result, which is const here; the answer only says that
      // they are the body to send.
      answer.body = AnswerBody::Converted;
      answer.outcome = CORVANE_OUTCOME_CONVERTED;
      return answer;
    case RequestOutcome::Unchanged:
      answer.status = 200;
      answer.upstream_headers = UpstreamHeaders::All;
      answer.body = AnswerBody::Upstream;
      answer.outcome = CORVANE_OUTCOME_UNCHANGED;
      return answer;
    case RequestOutcome::Failed:
      // A 200 that carries the platform's own error: the platform's words, not the plugin's.
      // Without the upstream's id, the platform's in the answer that failed.
      if (auto platform = translate_platform_error(502, upstream_body)) {
        // The status 502 given to the translation makes the error's type server_error. The id is a
        // view into `platform`, which outlives the call; own_error makes its own copy.
        answer = own_error(502, std::move(platform->body),
                           upstream_id.empty() ? std::string_view(platform->request_id)
                                               : upstream_id);
      } else {
        // The body is parsed again only when the header gave no usable id. If neither has one,
        // upstream_id is empty and no x-request-id is added.
        const auto platform_id =
            upstream_id.empty() ? answer_request_id(upstream_body) : std::nullopt;
        answer = own_error(502, conversion_error_body(result.message),
                           platform_id ? std::string_view(*platform_id) : upstream_id);
      }
      answer.outcome = CORVANE_OUTCOME_FAILED;
      answer.reason = CORVANE_REASON_PLUGIN_ERROR;
      break;
    case RequestOutcome::Fatal:
      answer = own_error(500, conversion_error_body(result.message), upstream_id);
      answer.outcome = CORVANE_OUTCOME_FATAL;
      answer.reason = CORVANE_REASON_FATAL;
      break;
  }
  // Reached by Failed and Fatal only, as the other two return above. This stays the plugin's text
  // even when the client is sent the platform's message, so the two can differ.
  answer.message = result.message;
  return answer;
}

// Gives a copy of the row, or nothing for a reason outside the table, such as
// CORVANE_REASON_FATAL.
std::optional<UpstreamRefusal> find_upstream_refusal(corvane_reason reason) noexcept {
  for (const UpstreamRefusal& refusal : UPSTREAM_REFUSALS)
    if (refusal.reason == reason) return refusal;
  return std::nullopt;
}

// The same lookup by the name that logs show: "too_large" finds the first row. An empty name finds
// nothing, since each reason in the table has a name.
std::optional<UpstreamRefusal> find_upstream_refusal(std::string_view reason) noexcept {
  for (const UpstreamRefusal& refusal : UPSTREAM_REFUSALS)
    if (corvane_reason_name(refusal.reason) == reason) return refusal;
  return std::nullopt;
}

// The reason must be one that belongs to an outcome: for CORVANE_REASON_NONE,
// corvane_reason_outcome gives CORVANE_OUTCOMES, which is a count and not an outcome.
Answer conversion_error_answer(unsigned status, std::string_view message, corvane_reason reason,
                               std::string_view upstream_request_id) {
  Answer answer =
      own_error(status, conversion_error_body(message), safe_or_empty(upstream_request_id));
  answer.message = message;
  answer.outcome = corvane_reason_outcome(reason);
  answer.reason = reason;
  return answer;
}

namespace {

// The common end of both upstream_refusal_answer overloads; a reason that was not found passes
// through as no answer.
std::optional<Answer> refusal_answer_of(const std::optional<UpstreamRefusal>& refusal,
                                        std::string_view size_setting,
                                        std::string_view upstream_request_id) {
  if (!refusal) return std::nullopt;
  std::string message(refusal->message);
  if (refusal->reason == CORVANE_REASON_TOO_LARGE) message += size_setting;
  return conversion_error_answer(refusal->status, message, refusal->reason, upstream_request_id);
}

}  // namespace

std::optional<Answer> upstream_refusal_answer(corvane_reason reason, std::string_view size_setting,
                                              std::string_view upstream_request_id) {
  return refusal_answer_of(find_upstream_refusal(reason), size_setting, upstream_request_id);
}

std::optional<Answer> upstream_refusal_answer(std::string_view reason,
                                              std::string_view size_setting,
                                              std::string_view upstream_request_id) {
  return refusal_answer_of(find_upstream_refusal(reason), size_setting, upstream_request_id);
}

Answer platform_error_answer(unsigned status, std::string_view body,
                             bool upstream_has_request_id) {
  Answer answer;
  answer.status = status;
  answer.outcome = CORVANE_OUTCOME_PLATFORM_ERROR;
  auto platform = translate_platform_error(status, body);
  // A body that cannot be translated goes out as it came, with all of the upstream's headers, and
  // the answer's message is not set.
  if (!platform) {
    answer.upstream_headers = UpstreamHeaders::All;
    answer.body = AnswerBody::Upstream;
    answer.reason = CORVANE_REASON_PASSED;
    return answer;
  }
  // The body is replaced, so the upstream's headers that describe it must not go with the new one.
  answer.upstream_headers = UpstreamHeaders::NotOfBody;
  answer.headers.push_back({"content-type", std::string(JSON)});
  // the official clients show this header as the error's request id
  if (!upstream_has_request_id && !platform->request_id.empty())
    answer.headers.push_back({"x-request-id", std::move(platform->request_id)});
  answer.body = AnswerBody::Built;
  answer.built = std::move(platform->body);
  answer.message = std::move(platform->message);
  answer.reason = CORVANE_REASON_TRANSLATED;
  return answer;
}

// Has the status and headers of a converted answer but no body, and counts as unchanged.
Answer head_answer() {
  Answer answer;
  answer.status = 200;
  answer.upstream_headers = UpstreamHeaders::NotOfBody;
  answer.headers.push_back({"content-type", std::string(JSON)});
  answer.body = AnswerBody::Empty;
  answer.outcome = CORVANE_OUTCOME_UNCHANGED;
  return answer;
}

// Carries no x-request-id, as the request never reached an upstream that could have given one.
Answer request_refusal_answer(unsigned status, const RequestRefusal& refusal) {
  Answer answer;
  answer.status = status;
  answer.upstream_headers = UpstreamHeaders::None;
  answer.headers.push_back({"content-type", std::string(JSON)});
  answer.headers.push_back({"cache-control", "no-store"});
  answer.body = AnswerBody::Built;
  answer.built = refusal_answer(refusal);
  answer.message = refusal.message;
  answer.outcome = CORVANE_OUTCOME_INVALID_REQUEST;
  // Both reasons belong to the invalid_request outcome set above, so corvane_account_row accepts
  // either pair. Any status but 413 counts as an invalid body.
  answer.reason = status == 413 ? CORVANE_REASON_BODY_TOO_LARGE : CORVANE_REASON_INVALID_BODY;
  return answer;
}

std::string AnswerAccount::log_fields() const {
  std::string line = "outcome=";
  line += corvane_outcome_name(outcome);
  line += " reason=";
  // The name of NONE is empty, so a dash keeps the field from having no value.
  line += reason == CORVANE_REASON_NONE ? "-" : corvane_reason_name(reason);
  line += " time=";
  if (conversion_time) {
    // Seconds with six decimals, the rest cut off: 1234567 microseconds print as 1.234567 and 1500
    // as 0.001500. The zero padding keeps the fraction right. A 64-bit count of nanoseconds needs
    // at most ten digits before the point, so the text fits the array and snprintf's result is the
    // length written.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*conversion_time);
    std::array<char, 32> text{};
    const int size = std::snprintf(text.data(), text.size(), "%lld.%06lld",
                                   static_cast<long long>(micros.count() / 1000000),
                                   static_cast<long long>(micros.count() % 1000000));
    line.append(text.data(), static_cast<std::size_t>(size));
  } else {
    line += '-';
  }
  line += " upstream_bytes=";
  line += std::to_string(upstream_bytes);
  line += " bytes=";
  line += std::to_string(answer_bytes);
  return line;
}

// Must run while the answer still holds its built body, whose size is read here. `converted_bytes`
// counts only for a converted body.
AnswerAccount account_of(const Answer& answer,
                         std::optional<std::chrono::nanoseconds> conversion_time,
                         std::uint64_t upstream_bytes, std::uint64_t converted_bytes) noexcept {
  AnswerAccount account;
  account.outcome = answer.outcome;
  account.reason = answer.reason;
  account.conversion_time = conversion_time;
  account.upstream_bytes = upstream_bytes;
  switch (answer.body) {
    case AnswerBody::Built:
      account.answer_bytes = answer.built.size();
      break;
    case AnswerBody::Converted:
      account.answer_bytes = converted_bytes;
      break;
    case AnswerBody::Upstream:
      // An answer passed on is as long as what the upstream sent, so both counts are the same.
      account.answer_bytes = upstream_bytes;
      break;
    case AnswerBody::Empty:
      break;
  }
  return account;
}

}  // namespace corvane::host
