// The C++ side of the nginx module: loads the plugin, reads and checks providers, and runs one
// conversion per request in a fresh context. Each entry point catches everything, since its
// caller is C code of nginx's that no exception may cross.
#include "corvane_ngx.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/byte_vector.h"
#include "corvane/host/loader.h"
#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "corvane/json/writer.h"
#include "corvane/protocol/byte_buffer.h"
#include "corvane/protocol/contract_violation.h"
#include "corvane/protocol/http_context.h"

namespace json = corvane::json;
namespace protocol = corvane::protocol;
namespace host = corvane::host;

struct corvane_ngx_plugin {
  host::Plugin plugin;
};

struct corvane_ngx_provider {
  // One parsed value per location, which every request's context shares instead of copying.
  // A worker is one process with its own copy; its thread pool's threads share it with the
  // event loop, but only for the rare large answers.
  protocol::SharedValue value;
  // The renderings of the api_key that an error text could carry, blanked out of every text
  // that leaves the module.
  std::vector<std::string> secrets;
};

namespace {

constexpr std::string_view REDACTED = "<redacted>";

void copy_error(std::string_view text, char* error) noexcept {
  const std::size_t size = std::min(text.size(), std::size_t{CORVANE_NGX_ERROR_SIZE - 1});
  std::memcpy(error, text.data(), size);
  error[size] = '\0';
}

// The api_key's texts as an error could show them: a string's bytes, raw and escaped, or a
// number's digits. The key sits under "api_key" in the keyed form and third in the positional
// one.
std::vector<std::string> secrets_of(const json::JsonValue& value) {
  const json::JsonValue* key = nullptr;
  if (value.is_object()) {
    key = value.if_object()->find("api_key");
  } else if (const json::JsonArray* array = value.if_array();
             array != nullptr && array->size() == 7) {
    key = &value[2];
  }
  std::vector<std::string> secrets;
  if (key == nullptr) return secrets;
  if (const std::string* text = key->if_string()) {
    secrets.push_back(*text);
    corvane::ByteVector escaped;
    json::write_json_string(*text, escaped);
    std::string_view inner = escaped.view();
    secrets.emplace_back(inner.substr(1, inner.size() - 2));
  } else if (key->is_number()) {
    secrets.emplace_back(json::write_json_compact(*key).view());
  }
  std::erase_if(secrets, [](const std::string& secret) { return secret.empty(); });
  return secrets;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + REDACTED.size())) {
      text.replace(at, secret.size(), REDACTED);
    }
  }
  return text;
}

// The answer a client gets for a failure: {"error":{"message":...,"type":...}}.
constexpr std::string_view ERROR_TYPE = "response_conversion_error";
constexpr std::string_view FALLBACK_BODY =
    R"({"error":{"message":"the gateway could not build its answer",)"
    R"("type":"response_conversion_error"}})";
constexpr const char* FALLBACK_MESSAGE = "the gateway could not build its answer";
constexpr const char* EXECUTION_FAILED = "the plugin's execution failed";

struct Job {
  corvane_ngx_outcome outcome = CORVANE_NGX_FATAL;
  unsigned status = 500;
  std::optional<protocol::ByteBuffer> converted;
  corvane::ByteVector error_body;
  std::string message;
  bool fallback = false;  // building the error answer itself failed

  void fail(corvane_ngx_outcome kind, unsigned code, std::string_view text) noexcept {
    outcome = kind;
    status = code;
    converted.reset();
    try {
      message.assign(text);
      corvane::ByteVector body;
      body.append(R"({"error":{"message":)");
      json::write_json_string(message, body);
      body.append(R"(,"type":)");
      json::write_json_string(ERROR_TYPE, body);
      body.append("}}");
      error_body = std::move(body);
      fallback = false;
    } catch (...) {
      fallback = true;
    }
  }
};

static_assert(alignof(Job) <= alignof(void*), "the module places jobs at pointer alignment");

Job& job_at(void* job) noexcept { return *static_cast<Job*>(job); }
const Job& job_at(const void* job) noexcept { return *static_cast<const Job*>(job); }

void run_job(Job& job, const host::Plugin& plugin, const corvane_ngx_provider& provider,
             const unsigned char* body, std::size_t body_size) {
  // A fresh context for each answer: making and filling one allocates nothing, and the body is
  // lent from the request's pool, which outlives the context.
  protocol::HttpContext context(protocol::ByteBuffer::wrap(body, body_size, nullptr, nullptr),
                                provider.value);
  corvane::Result<corvane::Ok, host::PluginError> result = [&] {
    host::Task task = plugin.execute(context);  // released before the context goes
    return task.drive();
  }();
  if (!result) {
    if (result.error().kind == host::Task::PENDING_KIND) {
      job.fail(CORVANE_NGX_FATAL, 500, "the plugin's task did not finish in its one drive");
    } else {
      job.fail(CORVANE_NGX_FAILED, 502,
               redact(std::move(result.error().message), provider.secrets));
    }
    return;
  }
  if (context.converted_body) {
    job.converted = std::move(*context.converted_body);
    job.outcome = CORVANE_NGX_CONVERTED;
  } else {
    job.outcome = CORVANE_NGX_UNCHANGED;
  }
  job.status = 200;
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
    return new corvane_ngx_plugin{std::move(*loaded)};
  } catch (const std::exception& failure) {
    copy_error(failure.what(), error);
  } catch (...) {
    copy_error("the plugin could not be loaded", error);
  }
  return nullptr;
}

void corvane_ngx_plugin_unload(corvane_ngx_plugin* plugin) noexcept { delete plugin; }

corvane_ngx_provider* corvane_ngx_provider_read(const char* text, size_t size,
                                                char* error) noexcept {
  std::vector<std::string> secrets;
  try {
    auto value = json::parse_json(std::string_view(text, size));
    if (!value) {
      copy_error(value.error().display(), error);
      return nullptr;
    }
    secrets = secrets_of(*value);
    protocol::SharedValue shared(std::move(*value));
    // The plugin's own lookup, on a context like a request's, gives its exact verdict and text.
    const protocol::HttpContext context(protocol::ByteBuffer(), shared);
    if (!context.lookup_provider()) {
      copy_error("provider is not found", error);
      return nullptr;
    }
    return new corvane_ngx_provider{std::move(shared), std::move(secrets)};
  } catch (const std::exception& failure) {
    try {
      copy_error(redact(failure.what(), secrets), error);
    } catch (...) {
      copy_error("the provider could not be read", error);
    }
  } catch (...) {
    copy_error("the provider could not be read", error);
  }
  return nullptr;
}

void corvane_ngx_provider_free(corvane_ngx_provider* provider) noexcept { delete provider; }

size_t corvane_ngx_job_size(void) noexcept { return sizeof(Job); }

void corvane_ngx_job_init(void* job) noexcept { new (job) Job(); }

void corvane_ngx_job_destroy(void* job) noexcept { job_at(job).~Job(); }

void corvane_ngx_job_run(void* job, const corvane_ngx_plugin* plugin,
                         const corvane_ngx_provider* provider, const unsigned char* body,
                         size_t body_size) noexcept {
  Job& self = job_at(job);
  try {
    run_job(self, plugin->plugin, *provider, body, body_size);
  } catch (const std::exception& failure) {
    std::string text;
    try {
      text = redact(failure.what(), provider->secrets);
    } catch (...) {
      text.clear();  // the fixed text below stands in for it
    }
    self.fail(CORVANE_NGX_FATAL, 500, text.empty() ? std::string_view(EXECUTION_FAILED) : text);
  } catch (...) {
    self.fail(CORVANE_NGX_FATAL, 500, EXECUTION_FAILED);
  }
}

void corvane_ngx_job_refuse(void* job, unsigned status, const char* message) noexcept {
  job_at(job).fail(CORVANE_NGX_FAILED, status, message);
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
      if (self.fallback) {
        answer.body = reinterpret_cast<const unsigned char*>(FALLBACK_BODY.data());
        answer.body_size = FALLBACK_BODY.size();
        answer.message = FALLBACK_MESSAGE;
      } else {
        answer.body = self.error_body.data();
        answer.body_size = self.error_body.size();
        answer.message = self.message.c_str();
      }
      break;
  }
  return answer;
}

}  // extern "C"
