// One request through the plugin, and routes.
#include "corvane/host/request.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

#include "corvane/json/reader.h"
#include "corvane/protocol/http_context.h"
#include "corvane/protocol/provider.h"

namespace corvane::host {
namespace {

constexpr std::string_view NOT_FINISHED = "the plugin's task did not finish in its one drive";
constexpr std::string_view NOT_A_STD_EXCEPTION =
    "the execution was abandoned with an exception that is not a std::exception";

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

Result<Route, std::string> Route::read(std::string_view provider_json) {
  auto value = json::parse_json(provider_json);
  if (!value) return unexpected(value.error().display());
  return from_value(std::move(*value));
}

Result<Route, std::string> Route::from_value(json::JsonValue provider) {
  // The verdict the plugin would reach: its lookup is the protocol layer's
  // (protocol::HttpContext::with_provider), which reads the provider with this same reader: null
  // is no provider, and a value that is not one is refused with the reader's error.
  if (provider.is_null()) return unexpected(std::string(protocol::PROVIDER_NOT_FOUND));
  auto view = protocol::ProviderView::read(provider, protocol::ApiKeyInErrors::Redacted);
  if (!view) return unexpected(protocol::unreadable_provider_text(view.error()));
  return Route(protocol::SharedValue(std::move(provider)));
}

}  // namespace corvane::host
