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

constexpr std::string_view JSON = "application/json";

constexpr std::array<UpstreamRefusal, 7> UPSTREAM_REFUSALS{{
    {"too_large", OUTCOME_REFUSED, 502, "the upstream answer is larger than "},
    {"encoded", OUTCOME_REFUSED, 502,
     "the upstream answer is content-encoded; the gateway converts identity-encoded answers "
     "only"},
    {"partial", OUTCOME_REFUSED, 502,
     "the upstream answered with a part of its answer (206); the gateway converts whole answers "
     "only"},
    {"subrequests", OUTCOME_REFUSED, 502,
     "the upstream answer is made of subrequests (as slice makes it); the gateway converts whole "
     "answers only"},
    {"no_memory", OUTCOME_REFUSED, 500, "the gateway could not make room for the upstream answer"},
    {"upstream_broke_off", OUTCOME_UPSTREAM_FAILED, 502, "the upstream answer ended before its end"},
    {"upstream_timed_out", OUTCOME_UPSTREAM_FAILED, 504,
     "the upstream timed out before its answer's end"},
}};

// {"error":{"message":<message>,"type":"response_conversion_error"}}
ByteVector conversion_error_body(std::string_view message) {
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
  Answer answer;
  answer.status = status;
  answer.upstream_headers = UpstreamHeaders::None;
  answer.headers.push_back({"content-type", std::string(JSON)});
  answer.headers.push_back({"cache-control", "no-store"});
  if (status == 502) answer.headers.push_back({"x-should-retry", "false"});
  if (!request_id.empty()) answer.headers.push_back({"x-request-id", std::string(request_id)});
  answer.body = AnswerBody::Built;
  answer.built = std::move(body);
  return answer;
}

std::string_view safe_or_empty(std::string_view value) noexcept {
  return is_safe_header_token(value) ? value : std::string_view();
}

}  // namespace

std::string_view openai_error_type(unsigned status) noexcept {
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
  // The id goes into a header, so it is kept only when no peer could read it as more than
  // one value; else the answer goes without it.
  if (const json::JsonValue* id = object->find("request_id");
      id != nullptr && id->is_string() && is_safe_header_token(*id->if_string())) {
    error.request_id = *id->if_string();
  }
  return error;
}

Answer conversion_answer(const RequestResult& result, std::string_view upstream_body,
                         std::string_view upstream_request_id) {
  const std::string_view upstream_id = safe_or_empty(upstream_request_id);
  Answer answer;
  switch (result.outcome) {
    case RequestOutcome::Converted:
      answer.status = 200;
      answer.upstream_headers = UpstreamHeaders::NotOfBody;
      answer.headers.push_back({"content-type", std::string(JSON)});
      answer.body = AnswerBody::Converted;
      answer.outcome = OUTCOME_CONVERTED;
      return answer;
    case RequestOutcome::Unchanged:
      answer.status = 200;
      answer.upstream_headers = UpstreamHeaders::All;
      answer.body = AnswerBody::Upstream;
      answer.outcome = OUTCOME_UNCHANGED;
      return answer;
    case RequestOutcome::Failed:
      // A 200 that carries the platform's own error: the platform's words, not the plugin's.
      if (auto platform = translate_platform_error(502, upstream_body)) {
        answer = own_error(502, std::move(platform->body),
                           upstream_id.empty() ? std::string_view(platform->request_id)
                                               : upstream_id);
      } else {
        answer = own_error(502, conversion_error_body(result.message), upstream_id);
      }
      answer.outcome = OUTCOME_FAILED;
      answer.reason = "plugin_error";
      break;
    case RequestOutcome::Fatal:
      answer = own_error(500, conversion_error_body(result.message), upstream_id);
      answer.outcome = OUTCOME_FATAL;
      answer.reason = "fatal";
      break;
  }
  answer.message = result.message;
  return answer;
}

std::optional<UpstreamRefusal> find_upstream_refusal(std::string_view reason) noexcept {
  for (const UpstreamRefusal& refusal : UPSTREAM_REFUSALS)
    if (refusal.reason == reason) return refusal;
  return std::nullopt;
}

Answer conversion_error_answer(unsigned status, std::string_view message,
                               std::string_view outcome, std::string_view reason,
                               std::string_view upstream_request_id) {
  Answer answer =
      own_error(status, conversion_error_body(message), safe_or_empty(upstream_request_id));
  answer.message = message;
  answer.outcome = outcome;
  answer.reason = reason;
  return answer;
}

std::optional<Answer> upstream_refusal_answer(std::string_view reason,
                                              std::string_view size_setting,
                                              std::string_view upstream_request_id) {
  const auto refusal = find_upstream_refusal(reason);
  if (!refusal) return std::nullopt;
  std::string message(refusal->message);
  if (refusal->reason == "too_large") message += size_setting;
  return conversion_error_answer(refusal->status, message, refusal->outcome, refusal->reason,
                                 upstream_request_id);
}

Answer platform_error_answer(unsigned status, std::string_view body,
                             bool upstream_has_request_id) {
  Answer answer;
  answer.status = status;
  answer.outcome = OUTCOME_PLATFORM_ERROR;
  auto platform = translate_platform_error(status, body);
  if (!platform) {
    answer.upstream_headers = UpstreamHeaders::All;
    answer.body = AnswerBody::Upstream;
    answer.reason = "passed";
    return answer;
  }
  answer.upstream_headers = UpstreamHeaders::NotOfBody;
  answer.headers.push_back({"content-type", std::string(JSON)});
  // the official clients show this header as the error's request id
  if (!upstream_has_request_id && !platform->request_id.empty())
    answer.headers.push_back({"x-request-id", std::move(platform->request_id)});
  answer.body = AnswerBody::Built;
  answer.built = std::move(platform->body);
  answer.message = std::move(platform->message);
  answer.reason = "translated";
  return answer;
}

Answer head_answer() {
  Answer answer;
  answer.status = 200;
  answer.upstream_headers = UpstreamHeaders::NotOfBody;
  answer.headers.push_back({"content-type", std::string(JSON)});
  answer.body = AnswerBody::Empty;
  answer.outcome = OUTCOME_UNCHANGED;
  return answer;
}

Answer request_refusal_answer(unsigned status, const RequestRefusal& refusal) {
  Answer answer;
  answer.status = status;
  answer.upstream_headers = UpstreamHeaders::None;
  answer.headers.push_back({"content-type", std::string(JSON)});
  answer.headers.push_back({"cache-control", "no-store"});
  answer.body = AnswerBody::Built;
  answer.built = refusal_answer(refusal);
  answer.message = refusal.message;
  answer.outcome = OUTCOME_INVALID_REQUEST;
  answer.reason = status == 413 ? "body_too_large" : "invalid_body";
  return answer;
}

std::string AnswerAccount::log_fields() const {
  std::string line = "outcome=";
  line += outcome;
  line += " reason=";
  line += reason.empty() ? std::string_view("-") : reason;
  line += " time=";
  if (conversion_time) {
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
      account.answer_bytes = upstream_bytes;
      break;
    case AnswerBody::Empty:
      break;
  }
  return account;
}

}  // namespace corvane::host
