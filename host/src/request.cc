// One request through the plugin, and routes.
#include "corvane/host/request.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

#include "corvane/byte_vector.h"
#include "corvane/json/reader.h"
#include "corvane/json/writer.h"
#include "corvane/protocol/contract_violation.h"
#include "corvane/protocol/http_context.h"
#include "corvane/protocol/provider.h"

namespace corvane::host {
namespace {

constexpr std::string_view NOT_FINISHED = "the plugin's task did not finish in its one drive";
constexpr std::string_view NOT_A_STD_EXCEPTION =
    "the execution was abandoned with an exception that is not a std::exception";
constexpr std::string_view REDACTED = "<redacted>";

// The result for exhausted memory on the host's side, by the host's rule.
RequestResult out_of_memory(OnExhaustedMemory rule) noexcept {
  if (rule == OnExhaustedMemory::EndProcess) std::abort();
  RequestResult result;
  result.outcome = RequestOutcome::Fatal;
  result.message = OUT_OF_MEMORY;  // fits the string's own storage: no allocation
  return result;
}

// One execution and one drive over a filled context; the task goes before the context.
RequestResult drive_once(const Plugin& plugin, protocol::HttpContext& context) {
  RequestResult result;
  Result<Ok, PluginError> drive = [&] {
    Task task = plugin.execute(context);
    return task.drive();
  }();
  if (drive) {
    if (context.converted_body) {
      result.outcome = RequestOutcome::Converted;
      result.converted_body = std::move(context.converted_body);
    } else {
      result.outcome = RequestOutcome::Unchanged;
    }
  } else if (drive.error().kind == Task::PENDING_KIND) {
    // A task of this interface finishes within its first drive; one that does not has broken
    // the contract, and no host of ours waits for it.
    result.outcome = RequestOutcome::Fatal;
    result.message = NOT_FINISHED;
  } else {
    result.outcome = RequestOutcome::Failed;
    result.message = std::move(drive.error().message);
    // The boundary promises a non-empty text; an empty one still gets a reason.
    if (result.message.empty()) result.message = "the plugin failed without a message";
  }
  return result;
}

// Runs the request; every exception passes on to run_request.
RequestResult run(const Plugin& plugin, const protocol::SharedValue* provider,
                  std::optional<std::string_view> upstream_body) {
  const auto lend = [](std::string_view body) {
    return protocol::ByteBuffer::wrap(body.data(), body.size(), nullptr, nullptr);
  };
  if (provider != nullptr && upstream_body) {
    // A server's request: filled in one step, which allocates nothing and takes no lock.
    protocol::HttpContext context(lend(*upstream_body), *provider);
    return drive_once(plugin, context);
  }
  protocol::HttpContext context;
  if (upstream_body) context.upstream_body = lend(*upstream_body);
  if (provider != nullptr)
    context.state.insert_or_assign(std::string(protocol::PROVIDER_STATE_KEY), *provider);
  return drive_once(plugin, context);
}

RequestResult fatal(std::string_view diagnostic) {
  RequestResult result;
  result.outcome = RequestOutcome::Fatal;
  result.message = diagnostic.empty() ? NOT_A_STD_EXCEPTION : diagnostic;
  return result;
}

}  // namespace

RequestResult run_request(const Plugin& plugin, const protocol::SharedValue* provider,
                          std::optional<std::string_view> upstream_body,
                          OnExhaustedMemory on_exhausted_memory) noexcept {
  try {
    try {
      return run(plugin, provider, upstream_body);
    } catch (const std::bad_alloc&) {
      return out_of_memory(on_exhausted_memory);
    } catch (const std::exception& failure) {
      // protocol::ContractViolation, a PluginFault, or anything else the plugin threw.
      return fatal(failure.what());
    } catch (...) {
      return fatal(NOT_A_STD_EXCEPTION);
    }
  } catch (const std::bad_alloc&) {
    // Copying a diagnostic ran out of memory.
    return out_of_memory(on_exhausted_memory);
  }
}

// Route

namespace {

std::vector<std::string> secrets_of(const json::JsonValue& value) {
  std::vector<std::string> secrets;
  for (const json::JsonValue* key : protocol::provider_api_keys(value)) {
    if (const std::string* text = key->if_string()) {
      secrets.push_back(*text);
      ByteVector escaped;
      json::write_json_string(*text, escaped);
      const std::string_view inner = escaped.view();
      secrets.emplace_back(inner.substr(1, inner.size() - 2));
    } else if (key->is_number()) {
      secrets.emplace_back(json::write_json_compact(*key).view());
    }
  }
  std::erase_if(secrets, [](const std::string& secret) { return secret.empty(); });
  return secrets;
}

}  // namespace

Result<Route, std::string> Route::read(std::string_view provider_json) {
  auto value = json::parse_json(provider_json);
  if (!value) return unexpected(value.error().display());
  std::vector<std::string> secrets = secrets_of(*value);
  Route route(protocol::SharedValue(std::move(*value)), std::move(secrets));
  try {
    // The plugin's own lookup, on a context like a request's, gives its verdict and text.
    const protocol::HttpContext context(protocol::ByteBuffer(), route.provider_);
    if (!context.lookup_provider()) return unexpected(std::string(protocol::PROVIDER_NOT_FOUND));
  } catch (const protocol::ContractViolation& violation) {
    return unexpected(route.redact(violation.what()));
  }
  return route;
}

RequestResult Route::run(const Plugin& plugin, std::string_view upstream_body,
                         OnExhaustedMemory on_exhausted_memory) const noexcept {
  RequestResult result = run_request(plugin, &provider_, upstream_body, on_exhausted_memory);
  if (secrets_.empty() || result.message.empty()) return result;
  try {
    result.message = redact(std::move(result.message));
  } catch (const std::bad_alloc&) {
    result.converted_body.reset();
    return out_of_memory(on_exhausted_memory);  // the unredacted text never leaves
  }
  return result;
}

std::string Route::redact(std::string text) const {
  for (const std::string& secret : secrets_) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + REDACTED.size())) {
      text.replace(at, secret.size(), REDACTED);
    }
  }
  return text;
}

}  // namespace corvane::host
