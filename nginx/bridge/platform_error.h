// The platform's own error answers as an OpenAI client reads errors. The platform answers a
// failed request with {"code":"InvalidParameter","message":"…","request_id":"…"}; the official
// clients look for {"error":{"message":…,"type":…,"code":…}} and, not finding it, show only the
// status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/byte_vector.h"

namespace corvane::ngx {

struct OpenAiError {
  ByteVector body;         // {"error":{"message":<message>,"type":<type>,"code":<code>}}
  // The platform's request_id, for the x-request-id header: empty when it gave none, or one
  // that corvane::host::is_safe_header_token refuses.
  std::string request_id;
  std::string message;  // the platform's message, as it came
};

// The error type an OpenAI client is given for an answer's status.
[[nodiscard]] std::string_view openai_error_type(unsigned status) noexcept;

// The platform's error answer, an object whose "code" and "message" are strings, in the OpenAI
// shape with the same message and code; nullopt for any other body, which passes unchanged.
// The body is the same whether the request_id is kept or not.
[[nodiscard]] std::optional<OpenAiError> translate_platform_error(unsigned status,
                                                                  std::string_view body);

// The platform's request_id of an answer the module does not send (a 200 the plugin could not
// convert), for the x-request-id of the module's own error: the string member "request_id" of
// the JSON object `body`, when corvane::host::is_safe_header_token lets it; nullopt otherwise.
// Throws std::bad_alloc only.
[[nodiscard]] std::optional<std::string> answer_request_id(std::string_view body);

}  // namespace corvane::ngx
