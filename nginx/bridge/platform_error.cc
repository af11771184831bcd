// The module's door to the host library's translation of the platform's errors.
#include "platform_error.h"

#include <cstring>

#include "corvane_ngx.h"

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
    char* message = request_id + error->request_id.size() + 1;
    error->message.copy(message, error->message.size());
    message[error->message.size()] = '\0';
    translation->body = reinterpret_cast<const unsigned char*>(block);
    translation->body_size = error->body.size();
    translation->request_id = request_id;
    translation->request_id_size = error->request_id.size();
    translation->message = message;
    translation->message_size = error->message.size();
    return 1;
  } catch (...) {
    return 0;  // the answer then passes unchanged: nothing is lost but the translation
  }
}
