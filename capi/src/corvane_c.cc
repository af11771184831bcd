// The C API over the host library: plugins, routes and conversions behind opaque handles. Every
// function catches everything, since its caller may be C or a foreign-function interface that
// no exception may cross.
#include "corvane/corvane.h"

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/host/answer.h"
#include "corvane/host/image_request.h"
#include "corvane/host/loader.h"
#include "corvane/host/plugin_location.h"
#include "corvane/host/request.h"
#include "corvane/version.h"

namespace host = corvane::host;

struct corvane_plugin {
  // Shared with every route made from it, so that the module stays loaded while any route
  // lives, whichever the caller frees first (a garbage collector frees in any order).
  std::shared_ptr<const host::Plugin> plugin;
};

struct corvane_route {
  std::shared_ptr<const host::Plugin> plugin;
  // The value that the converter reads stays where it is when the route moves in here.
  host::Route route;
  // The request side of the route; the error when its api_key cannot be a header.
  corvane::Result<host::RequestConverter, std::string> converter;
};

struct corvane_result {
  host::RequestResult result;
};

struct corvane_answer {
  host::Answer answer;
  // The converted body's owner, for an answer that sends it.
  const corvane_result* result = nullptr;
};

struct corvane_request {
  corvane_request_outcome outcome = CORVANE_REQUEST_FATAL;
  corvane::ByteVector body;
  std::string message;
  std::optional<std::string> authorization;
};

namespace {

// Where the install puts the plugin, relative to this library's folder.
constexpr std::string_view INSTALLED_PLUGIN_FOLDER = "corvane";

// The result when not even a result can be allocated: constant, never freed.
const corvane_result& out_of_memory_result() noexcept {
  static const corvane_result result = [] {
    corvane_result made;
    made.result.outcome = host::RequestOutcome::Fatal;
    made.result.message = host::OUT_OF_MEMORY;  // no allocation: the string's own storage
    return made;
  }();
  return result;
}

// Hands `text` to the caller as a NUL-terminated malloc'd copy, when the caller wants it.
void give_error(std::string_view text, char** error) noexcept {
  if (error == nullptr) return;
  *error = static_cast<char*>(std::malloc(text.size() + 1));
  if (*error == nullptr) return;
  std::memcpy(*error, text.data(), text.size());
  (*error)[text.size()] = '\0';
}

corvane::Result<host::Plugin, std::string> load(const char* path) {
  std::filesystem::path file;
  if (path != nullptr) {
    file = path;
  } else {
    auto folder = host::folder_of_binary(reinterpret_cast<const void*>(&corvane_version));
    if (!folder) return corvane::unexpected(std::move(folder).error());
    auto found = host::find_plugin_near(*folder, INSTALLED_PLUGIN_FOLDER, "libcorvane-c",
                                        "to corvane_plugin_load");
    if (!found) return corvane::unexpected(std::move(found).error());
    file = std::move(*found);
  }
  return host::Plugin::load(file);  // which refuses a plugin of another major version
}

// A request the gateway cannot convert: 500, with its message in OpenAI's error shape.
void fail_request(corvane_request& request, std::string_view message) {
  request.outcome = CORVANE_REQUEST_FATAL;
  request.message = message;
  request.body = host::gateway_error_answer(message);
  request.authorization.reset();
}

// The request whose own result could not be made: constant, never freed; its body is
// OUT_OF_MEMORY_ANSWER, and making it allocates nothing.
const corvane_request& out_of_memory_request() noexcept {
  static const corvane_request request = [] {
    corvane_request made;
    made.message = host::OUT_OF_MEMORY;  // the string's own storage
    return made;
  }();
  return request;
}

void convert_request(corvane_request& request, const corvane_route& route,
                     std::string_view body) {
  if (!route.converter) return fail_request(request, route.converter.error());
  auto sent = route.converter->convert(body);
  if (!sent) {
    request.outcome = CORVANE_REQUEST_REFUSED;
    request.message = sent.error().message;
    request.body = host::refusal_answer(sent.error());
    return;
  }
  request.outcome = CORVANE_REQUEST_CONVERTED;
  request.body = std::move(*sent);
  request.authorization = route.converter->authorization();
}

// The answer when not even an answer can be made: constant, never freed. Made when the library
// is loaded.
const corvane_answer out_of_memory_answer = [] {
  corvane_answer made;
  made.answer.status = 500;
  made.answer.headers.push_back({"content-type", "application/json"});
  made.answer.headers.push_back({"cache-control", "no-store"});
  made.answer.built.append(host::UNBUILT_ANSWER_BODY);
  made.answer.message = host::UNBUILT_ANSWER_MESSAGE;
  made.answer.outcome = CORVANE_OUTCOME_FATAL;
  made.answer.reason = CORVANE_REASON_FATAL;
  return made;
}();

// Hands `build`'s answer to the caller; the constant one when memory ran out.
template <typename Build>
corvane_answer* give_answer(Build&& build, const corvane_result* result = nullptr) noexcept {
  try {
    auto* made = new corvane_answer{build(), result};
    return made;
  } catch (...) {
    // std::bad_alloc, the only exception of building an answer
    return const_cast<corvane_answer*>(&out_of_memory_answer);
  }
}

std::string_view bytes_at(const void* body, size_t size) noexcept {
  return body == nullptr || size == 0 ? std::string_view()
                                      : std::string_view(static_cast<const char*>(body), size);
}

std::string_view text_at(const char* text) noexcept {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

}  // namespace

extern "C" {

// The header's macros are written out for C hosts; the project's version must be theirs.
static_assert(std::string_view(CORVANE_VERSION) == CORVANE_VERSION_STRING,
              "corvane.h's CORVANE_VERSION is not the project's version");
static_assert(CORVANE_VERSION_NUMBER ==
                  CORVANE_VERSION_MAJOR * 1000000 + CORVANE_VERSION_MINOR * 1000 +
                      CORVANE_VERSION_PATCH,
              "corvane.h's CORVANE_VERSION_NUMBER is not the project's version");

const char* corvane_version(void) { return CORVANE_VERSION_STRING; }

int corvane_version_number(void) { return CORVANE_VERSION_NUMBER; }

corvane_plugin* corvane_plugin_load(const char* path, char** error) {
  try {
    auto plugin = load(path);
    if (!plugin) {
      give_error(plugin.error(), error);
      return nullptr;
    }
    return new corvane_plugin{std::make_shared<const host::Plugin>(std::move(*plugin))};
  } catch (const std::bad_alloc&) {
    give_error(host::OUT_OF_MEMORY, error);
  } catch (const std::exception& failure) {
    give_error(failure.what(), error);
  } catch (...) {
    give_error("the plugin could not be loaded", error);
  }
  return nullptr;
}

void corvane_plugin_free(corvane_plugin* plugin) { delete plugin; }

corvane_route* corvane_route_new(const corvane_plugin* plugin, const char* provider_json,
                                 size_t size, char** error) {
  if (plugin == nullptr || (provider_json == nullptr && size != 0)) {
    give_error("corvane_route_new needs a plugin and the provider's text", error);
    return nullptr;
  }
  try {
    auto route = host::Route::read(std::string_view(provider_json, size));
    if (!route) {
      give_error(route.error(), error);
      return nullptr;
    }
    auto converter = host::RequestConverter::read(*route);
    return new corvane_route{plugin->plugin, std::move(*route), std::move(converter)};
  } catch (const std::bad_alloc&) {
    give_error(host::OUT_OF_MEMORY, error);
  } catch (...) {
    give_error("the provider could not be read", error);
  }
  return nullptr;
}

void corvane_route_free(corvane_route* route) { delete route; }

void corvane_text_free(char* text) { std::free(text); }

corvane_result* corvane_convert(const corvane_route* route, const void* body, size_t size) {
  corvane_result* result = new (std::nothrow) corvane_result();
  if (result == nullptr) return const_cast<corvane_result*>(&out_of_memory_result());
  if (route == nullptr || (body == nullptr && size != 0)) {
    // A contract the caller broke: the same kind of outcome as one the plugin reports.
    result->result.outcome = host::RequestOutcome::Fatal;
    try {
      result->result.message = "corvane_convert needs a route and the answer's bytes";
    } catch (...) {
      result->result.message = host::OUT_OF_MEMORY;
    }
    return result;
  }
  const std::string_view bytes(size == 0 ? "" : static_cast<const char*>(body), size);
  result->result = route->route.run(*route->plugin, bytes, host::OnExhaustedMemory::FatalOutcome);
  return result;
}

corvane_outcome corvane_result_outcome(const corvane_result* result) {
  switch (result->result.outcome) {
    case host::RequestOutcome::Converted: return CORVANE_CONVERTED;
    case host::RequestOutcome::Unchanged: return CORVANE_UNCHANGED;
    case host::RequestOutcome::Failed: return CORVANE_FAILED;
    case host::RequestOutcome::Fatal: return CORVANE_FATAL;
  }
  return CORVANE_FATAL;
}

const char* corvane_result_data(const corvane_result* result, size_t* size) {
  std::string_view bytes;
  switch (result->result.outcome) {
    case host::RequestOutcome::Converted: bytes = result->result.converted_body->view(); break;
    case host::RequestOutcome::Unchanged: bytes = ""; break;
    case host::RequestOutcome::Failed:
    case host::RequestOutcome::Fatal: bytes = result->result.message; break;
  }
  if (size != nullptr) *size = bytes.size();
  return bytes.data();
}

void corvane_result_free(corvane_result* result) {
  if (result != &out_of_memory_result()) delete result;
}

int corvane_route_converts_requests(const corvane_route* route) {
  if (route == nullptr) return 0;
  if (route->converter) return route->converter->converts() ? 1 : 0;
  // The converter was refused for its api_key alone: the endpoint is still the provider's.
  namespace protocol = corvane::protocol;
  auto provider = protocol::ProviderView::read(route->route.provider().get(),
                                               protocol::ApiKeyInErrors::Redacted);
  return provider && host::converts_requests(*provider) ? 1 : 0;
}

corvane_request* corvane_convert_request(const corvane_route* route, const void* body,
                                         size_t size) {
  corvane_request* request = new (std::nothrow) corvane_request();
  if (request == nullptr) return const_cast<corvane_request*>(&out_of_memory_request());
  try {
    if (route == nullptr || (body == nullptr && size != 0)) {
      fail_request(*request, "corvane_convert_request needs a route and the request's bytes");
      return request;
    }
    convert_request(*request, *route,
                    std::string_view(size == 0 ? "" : static_cast<const char*>(body), size));
    return request;
  } catch (...) {
    // std::bad_alloc, the only exception of the conversion
    delete request;
    return const_cast<corvane_request*>(&out_of_memory_request());
  }
}

corvane_request_outcome corvane_request_outcome_of(const corvane_request* request) {
  return request->outcome;
}

unsigned corvane_request_status(const corvane_request* request) {
  switch (request->outcome) {
    case CORVANE_REQUEST_CONVERTED: return 0;
    case CORVANE_REQUEST_REFUSED: return host::REFUSAL_STATUS;
    case CORVANE_REQUEST_FATAL: return 500;
  }
  return 500;
}

const char* corvane_request_body(const corvane_request* request, size_t* size) {
  const std::string_view bytes = request == &out_of_memory_request()
                                     ? host::OUT_OF_MEMORY_ANSWER
                                     : request->body.view();
  if (size != nullptr) *size = bytes.size();
  return bytes.empty() ? "" : bytes.data();
}

const char* corvane_request_message(const corvane_request* request) {
  return request->message.c_str();
}

const char* corvane_request_authorization(const corvane_request* request) {
  return request->authorization ? request->authorization->c_str() : nullptr;
}

void corvane_request_free(corvane_request* request) {
  if (request != &out_of_memory_request()) delete request;
}

corvane_answer* corvane_answer_for(const corvane_result* result, const void* body, size_t size,
                                   const char* upstream_request_id) {
  if (result == nullptr) return const_cast<corvane_answer*>(&out_of_memory_answer);
  return give_answer(
      [&] {
        return host::conversion_answer(result->result, bytes_at(body, size),
                                       text_at(upstream_request_id));
      },
      result);
}

corvane_answer* corvane_refusal_answer(const char* reason, const char* size_setting,
                                       const char* upstream_request_id) {
  if (!host::find_upstream_refusal(text_at(reason))) return nullptr;
  return give_answer([&] {
    return *host::upstream_refusal_answer(text_at(reason), text_at(size_setting),
                                          text_at(upstream_request_id));
  });
}

corvane_answer* corvane_error_answer(unsigned status, const void* body, size_t size,
                                     int upstream_has_request_id) {
  return give_answer([&] {
    return host::platform_error_answer(status, bytes_at(body, size),
                                       upstream_has_request_id != 0);
  });
}

corvane_answer* corvane_head_answer(void) {
  return give_answer([] { return host::head_answer(); });
}

unsigned corvane_answer_status(const corvane_answer* answer) { return answer->answer.status; }

corvane_upstream_headers corvane_answer_upstream_headers(const corvane_answer* answer) {
  switch (answer->answer.upstream_headers) {
    case host::UpstreamHeaders::All: return CORVANE_UPSTREAM_HEADERS_ALL;
    case host::UpstreamHeaders::NotOfBody: return CORVANE_UPSTREAM_HEADERS_NOT_OF_BODY;
    case host::UpstreamHeaders::None: return CORVANE_UPSTREAM_HEADERS_NONE;
  }
  return CORVANE_UPSTREAM_HEADERS_NONE;
}

size_t corvane_answer_header_count(const corvane_answer* answer) {
  return answer->answer.headers.size();
}

const char* corvane_answer_header(const corvane_answer* answer, size_t index,
                                  const char** value) {
  if (index >= answer->answer.headers.size()) return nullptr;
  const host::AnswerHeader& header = answer->answer.headers[index];
  if (value != nullptr) *value = header.value.c_str();
  return header.name.data();  // a literal of the host library's
}

const char* corvane_answer_body(const corvane_answer* answer, size_t* size) {
  std::string_view bytes;
  switch (answer->answer.body) {
    case host::AnswerBody::Built: bytes = answer->answer.built.view(); break;
    case host::AnswerBody::Converted:
      bytes = answer->result->result.converted_body->view();
      break;
    case host::AnswerBody::Empty: break;
    case host::AnswerBody::Upstream:
      if (size != nullptr) *size = 0;
      return nullptr;
  }
  if (size != nullptr) *size = bytes.size();
  return bytes.empty() ? "" : bytes.data();
}

const char* corvane_answer_message(const corvane_answer* answer) {
  return answer->answer.message.c_str();
}

const char* corvane_answer_outcome(const corvane_answer* answer) {
  return corvane_outcome_name(answer->answer.outcome);
}

const char* corvane_answer_reason(const corvane_answer* answer) {
  return corvane_reason_name(answer->answer.reason);
}

void corvane_answer_free(corvane_answer* answer) {
  if (answer != &out_of_memory_answer) delete answer;
}

}  // extern "C"
