// The C++ side of the nginx module: loads the plugin, reads and checks providers as routes of
// the host library, and answers each request through its run (one request through the plugin),
// turning the outcome into the client's status and body. Each entry point catches everything,
// since its caller is C code of nginx's that no exception may cross.
#include "corvane_ngx.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/byte_vector.h"
#include "corvane/host/answer.h"
#include "corvane/host/image_request.h"
#include "corvane/host/loader.h"
#include "corvane/host/request.h"
#include "corvane/protocol/byte_buffer.h"
#include "corvane/protocol/provider.h"

namespace protocol = corvane::protocol;
namespace host = corvane::host;

struct corvane_ngx_plugin {
  host::Plugin plugin;
  std::string version;  // the descriptor's, read once at load
};

struct corvane_ngx_provider {
  // One route per location, whose provider every request's context shares instead of copying.
  // A worker is one process with its own copy; its thread pool's threads share it with the
  // event loop, but only for the rare large answers.
  host::Route route;
  // The route's request side, read from its provider; the error when its api_key cannot be a
  // header. It reads the route's value, which stays where it is as long as the route lives.
  corvane::Result<host::RequestConverter, std::string> converter;
  // Whether the provider is the endpoint whose requests are converted, whatever its api_key.
  bool converts_requests = false;
};

namespace {

void copy_error(std::string_view text, char* error) noexcept {
  const std::size_t size = std::min(text.size(), std::size_t{CORVANE_NGX_ERROR_SIZE - 1});
  std::memcpy(error, text.data(), size);
  error[size] = '\0';
}

// A job's answer: the converted body, and the client's answer, which the host library builds
// (corvane/host/answer.h) and whose texts are written there.
struct Job {
  corvane_ngx_outcome outcome = CORVANE_NGX_FATAL;
  unsigned status = 500;
  std::optional<protocol::ByteBuffer> converted;
  std::optional<host::Answer> answer;  // none when building it ran out of memory

  // Keeps the answer that `build` makes; the fallback answer when it throws.
  template <typename Build>
  void answer_with(corvane_ngx_outcome kind, unsigned code, Build&& build) noexcept {
    outcome = kind;
    status = code;
    answer.reset();
    try {
      answer.emplace(build());
    } catch (...) {
      // answered with the fallback, whose texts need no memory
    }
  }
};

static_assert(alignof(Job) <= alignof(void*), "the module places jobs at pointer alignment");

std::string_view bytes_of(const unsigned char* bytes, std::size_t size) noexcept {
  return bytes == nullptr ? std::string_view()
                          : std::string_view(reinterpret_cast<const char*>(bytes), size);
}

Job& job_at(void* job) noexcept { return *static_cast<Job*>(job); }
const Job& job_at(const void* job) noexcept { return *static_cast<const Job*>(job); }

void run_job(Job& job, const host::Plugin& plugin, const host::Route& route,
             const unsigned char* body, std::size_t body_size, std::string_view request_id) {
  // A fresh context for each answer: making and filling one allocates nothing, and the body is
  // lent from the request's pool, which outlives the context. A server goes on answering its
  // other requests when memory runs out on the host's side.
  const std::string_view upstream(reinterpret_cast<const char*>(body), body_size);
  host::RequestResult result = route.run(plugin, upstream, host::OnExhaustedMemory::FatalOutcome);
  switch (result.outcome) {
    case host::RequestOutcome::Converted:
      job.converted = std::move(*result.converted_body);
      job.outcome = CORVANE_NGX_CONVERTED;
      job.status = 200;
      return;
    case host::RequestOutcome::Unchanged:
      job.outcome = CORVANE_NGX_UNCHANGED;
      job.status = 200;
      return;
    case host::RequestOutcome::Failed:
      job.answer_with(CORVANE_NGX_FAILED, 502,
                      [&] { return host::conversion_answer(result, upstream, request_id); });
      return;
    case host::RequestOutcome::Fatal:
      job.answer_with(CORVANE_NGX_FATAL, 500,
                      [&] { return host::conversion_answer(result, upstream, request_id); });
      return;
  }
}

// Copies the request's bytes and message into one block of the caller's pool.
int give_request(std::string_view body, std::string_view message, unsigned status,
                 corvane_ngx_allocate allocate, void* pool, corvane_ngx_request* request) noexcept {
  auto* block = static_cast<unsigned char*>(allocate(pool, body.size() + message.size() + 1));
  if (block == nullptr) return 0;
  std::memcpy(block, body.data(), body.size());
  std::memcpy(block + body.size(), message.data(), message.size());
  block[body.size() + message.size()] = '\0';
  request->converted = status == 0 ? 1 : 0;
  request->status = status;
  request->body = block;
  request->body_size = body.size();
  request->message = reinterpret_cast<const char*>(block + body.size());
  return 1;
}

}  // namespace

extern "C" {

corvane_ngx_plugin* corvane_ngx_plugin_load(const char* path, size_t path_size,
                                            char* error) noexcept {
  try {
    auto loaded = host::Plugin::load(std::filesystem::path(std::string(path, path_size)));
    if (!loaded) {
      copy_error(loaded.error(), error);
      return nullptr;
    }
    std::string version = "unknown";
    try {
      version = loaded->info().version();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      // a descriptor that cannot be read leaves the version unknown; the plugin still serves
    }
    return new corvane_ngx_plugin{std::move(*loaded), std::move(version)};
  } catch (const std::exception& failure) {
    copy_error(failure.what(), error);
  } catch (...) {
    copy_error("the plugin could not be loaded", error);
  }
  return nullptr;
}

void corvane_ngx_plugin_unload(corvane_ngx_plugin* plugin) noexcept { delete plugin; }

const char* corvane_ngx_plugin_version(const corvane_ngx_plugin* plugin) noexcept {
  return plugin->version.c_str();
}

corvane_ngx_provider* corvane_ngx_provider_read(const char* text, size_t size,
                                                char* error) noexcept {
  try {
    auto route = host::Route::read(std::string_view(text, size));
    if (!route) {
      copy_error(route.error(), error);
      return nullptr;
    }
    auto converter = host::RequestConverter::read(*route);
    // A route holds only values that read as a provider.
    auto view = protocol::ProviderView::read(route->provider().get());
    const bool converts = view && host::converts_requests(*view);
    return new corvane_ngx_provider{std::move(*route), std::move(converter), converts};
  } catch (...) {
    copy_error("the provider could not be read", error);
  }
  return nullptr;
}

void corvane_ngx_provider_free(corvane_ngx_provider* provider) noexcept { delete provider; }

const char* corvane_ngx_provider_name(const corvane_ngx_provider* provider,
                                      size_t* size) noexcept {
  // the route was read with the plugin's rules, so its value is a provider with a name
  auto view = protocol::ProviderView::read(provider->route.provider().get());
  if (!view || view->name == nullptr) {
    *size = 0;
    return "";
  }
  *size = view->name->size();
  return view->name->data();
}

size_t corvane_ngx_job_size(void) noexcept { return sizeof(Job); }

void corvane_ngx_job_init(void* job) noexcept { new (job) Job(); }

void corvane_ngx_job_destroy(void* job) noexcept { job_at(job).~Job(); }

void corvane_ngx_job_run(void* job, const corvane_ngx_plugin* plugin,
                         const corvane_ngx_provider* provider, const unsigned char* body,
                         size_t body_size, const unsigned char* request_id,
                         size_t request_id_size) noexcept {
  run_job(job_at(job), plugin->plugin, provider->route, body, body_size,
          bytes_of(request_id, request_id_size));
}

void corvane_ngx_job_refuse(void* job, corvane_reason reason, const unsigned char* request_id,
                            size_t request_id_size) noexcept {
  Job& self = job_at(job);
  self.converted.reset();
  const auto refusal = host::find_upstream_refusal(reason);
  self.answer_with(CORVANE_NGX_FAILED, refusal ? refusal->status : 500, [&] {
    auto answer = host::upstream_refusal_answer(reason, "corvane_max_body_size",
                                                bytes_of(request_id, request_id_size));
    // a reason of no refusal is the module's own fault: answered as no room would be
    return answer ? std::move(*answer)
                  : *host::upstream_refusal_answer(CORVANE_REASON_NO_MEMORY, "");
  });
}

corvane_ngx_answer corvane_ngx_job_answer(const void* job) noexcept {
  const Job& self = job_at(job);
  corvane_ngx_answer answer{self.outcome, self.status, nullptr, 0, ""};
  switch (self.outcome) {
    case CORVANE_NGX_CONVERTED:
      answer.body = reinterpret_cast<const unsigned char*>(self.converted->data());
      answer.body_size = self.converted->size();
      break;
    case CORVANE_NGX_UNCHANGED:
      break;
    case CORVANE_NGX_FAILED:
    case CORVANE_NGX_FATAL:
      if (self.answer) {
        answer.status = self.answer->status;
        answer.body = self.answer->built.data();
        answer.body_size = self.answer->built.size();
        answer.message = self.answer->message.c_str();
      } else {
        answer.body = reinterpret_cast<const unsigned char*>(host::UNBUILT_ANSWER_BODY.data());
        answer.body_size = host::UNBUILT_ANSWER_BODY.size();
        answer.message = host::UNBUILT_ANSWER_MESSAGE.data();
      }
      break;
  }
  return answer;
}

const char* corvane_ngx_job_request_id(const void* job) noexcept {
  const Job& self = job_at(job);
  if (!self.answer) return "";
  for (const host::AnswerHeader& header : self.answer->headers)
    if (header.name == "x-request-id") return header.value.c_str();
  return "";
}

int corvane_ngx_provider_converts_requests(const corvane_ngx_provider* provider) noexcept {
  return provider->converts_requests ? 1 : 0;
}

const char* corvane_ngx_provider_authorization(const corvane_ngx_provider* provider,
                                               size_t* size, char* error) noexcept {
  *size = 0;
  if (!provider->converter) {
    copy_error(provider->converter.error(), error);
    return nullptr;
  }
  const auto& authorization = provider->converter->authorization();
  if (!authorization) return nullptr;
  *size = authorization->size();
  return authorization->c_str();
}

int corvane_ngx_convert_request(const corvane_ngx_provider* provider, const unsigned char* body,
                                size_t body_size, corvane_ngx_allocate allocate, void* pool,
                                corvane_ngx_request* request) noexcept {
  try {
    // A provider whose converter could not be read never gets here: the configuration fails.
    auto sent = provider->converter->convert(
        std::string_view(reinterpret_cast<const char*>(body), body_size));
    if (sent) return give_request(sent->view(), "", 0, allocate, pool, request);
    const corvane::ByteVector answer = host::refusal_answer(sent.error());
    return give_request(answer.view(), sent.error().message, host::REFUSAL_STATUS, allocate, pool,
                        request);
  } catch (...) {
    return 0;  // std::bad_alloc, the only exception of a conversion
  }
}

int corvane_ngx_refuse_request(unsigned status, const char* message,
                               corvane_ngx_allocate allocate, void* pool,
                               corvane_ngx_request* request) noexcept {
  try {
    const corvane::ByteVector answer = host::refusal_answer({message, {}});
    return give_request(answer.view(), message, status, allocate, pool, request);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
