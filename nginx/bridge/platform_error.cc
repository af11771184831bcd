#include "platform_error.h"

#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "corvane/host/header_value.h"
#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "corvane/json/writer.h"
#include "corvane_ngx.h"

namespace corvane::ngx {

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

namespace {

// The object's "request_id", which goes into a header: kept only when no peer could read it as
// more than one value; else the answer goes without it.
std::optional<std::string> safe_request_id(const json::JsonObject& object) {
  const json::JsonValue* id = object.find("request_id");
  if (id == nullptr || !id->is_string() || !host::is_safe_header_token(*id->if_string())) {
    return std::nullopt;
  }
  return std::string(*id->if_string());
}

}  // namespace

std::optional<OpenAiError> translate_platform_error(unsigned status, std::string_view body) {
  auto document = json::parse_json(body);
  if (!document) return std::nullopt;
  const json::JsonObject* object = document->if_object();
  if (object == nullptr) return std::nullopt;
  const json::JsonValue* code = object->find("code");
  const json::JsonValue* message = object->find("message");
  if (code == nullptr || message == nullptr || !code->is_string() || !message->is_string()) {
    return std::nullopt;
  }

  OpenAiError error;
  error.body.append(R"({"error":{"message":)");
  json::write_json_string(*message->if_string(), error.body);
  error.body.append(R"(,"type":)");
  json::write_json_string(openai_error_type(status), error.body);
  error.body.append(R"(,"code":)");
  json::write_json_string(*code->if_string(), error.body);
  error.body.append("}}");
  error.message = *message->if_string();
  if (auto id = safe_request_id(*object)) error.request_id = std::move(*id);
  return error;
}

std::optional<std::string> answer_request_id(std::string_view body) {
  auto document = json::parse_json(body);
  if (!document) return std::nullopt;
  const json::JsonObject* object = document->if_object();
  if (object == nullptr) return std::nullopt;
  return safe_request_id(*object);
}

}  // namespace corvane::ngx

extern "C" int corvane_ngx_header_value_is_safe(const unsigned char* value,
                                               size_t size) noexcept {
  return corvane::host::is_safe_header_token(
             std::string_view(reinterpret_cast<const char*>(value), size))
             ? 1
             : 0;
}

static_assert(CORVANE_NGX_REQUEST_ID_SIZE == corvane::host::MAX_HEADER_TOKEN_SIZE + 1);

extern "C" size_t corvane_ngx_answer_request_id(const unsigned char* body, size_t body_size,
                                                char* id) noexcept {
  try {
    auto found = corvane::ngx::answer_request_id(
        std::string_view(reinterpret_cast<const char*>(body), body_size));
    if (!found) return 0;
    found->copy(id, found->size());
    id[found->size()] = '\0';
    return found->size();
  } catch (...) {
    return 0;  // the error then goes without the id
  }
}

extern "C" int corvane_ngx_translate_error(unsigned status, const unsigned char* body,
                                           size_t body_size, corvane_ngx_allocate allocate,
                                           void* pool,
                                           corvane_ngx_translation* translation) noexcept {
  try {
    auto error = corvane::ngx::translate_platform_error(
        status, std::string_view(reinterpret_cast<const char*>(body), body_size));
    if (!error) return 0;
    // One block from the caller's pool holds the body and, after it, the request id and the
    // message, each with its terminating NUL.
    const std::size_t size =
        error->body.size() + error->request_id.size() + 1 + error->message.size() + 1;
    auto* block = static_cast<char*>(allocate(pool, size));
    if (block == nullptr) return 0;
    std::memcpy(block, error->body.data(), error->body.size());
    char* request_id = block + error->body.size();
    error->request_id.copy(request_id, error->request_id.size());
    request_id[error->request_id.size()] = '\0';
    translation->body = reinterpret_cast<const unsigned char*>(block);
    translation->body_size = error->body.size();
    translation->request_id = request_id;
    translation->request_id_size = error->request_id.size();
    char* message = request_id + error->request_id.size() + 1;
    error->message.copy(message, error->message.size());
    message[error->message.size()] = '\0';
    translation->message = message;
    translation->message_size = error->message.size();
    return 1;
  } catch (...) {
    return 0;  // the answer then passes unchanged: nothing is lost but the translation
  }
}
