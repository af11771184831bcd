// One request through the plugin, as every host runs it: a fresh context filled with a route's
// provider and a borrowed upstream body, execute, one drive, and the outcome with the converted
// body or the message. corvane-host, the nginx module and the C API all answer through here.
#pragma once

#include "corvane/standard.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/host/loader.h"
#include "corvane/json/value.h"
#include "corvane/protocol/byte_buffer.h"
#include "corvane/protocol/state_store.h"
#include "corvane/result.h"

namespace corvane::host {

// What one request ended with.
enum class RequestOutcome {
  Converted,  // the plugin stored a converted body: send it
  Unchanged,  // the plugin succeeded and left the body alone: send the upstream's
  Failed,     // the plugin's error result; `message` is its text
  Fatal,      // the execution was abandoned (a breach of the host's contract, any exception, a
              // task that did not finish in its drive); `message` is the diagnostic
};

// Exhausted memory inside the plugin ends the process: that is the plugin's rule, and no host
// can change it. A host chooses what its own side does when memory runs out during a request
// (copying the plugin's message, the diagnostic of a fatal failure):
enum class OnExhaustedMemory {
  EndProcess,    // std::abort, as the plugin does: a tool that serves one run (corvane-host)
  FatalOutcome,  // a Fatal outcome whose message is OUT_OF_MEMORY: a server that goes on
                 // answering its other requests (the nginx module, the C API)
};
// Short enough for the string's own storage, so reporting it allocates nothing.
inline constexpr std::string_view OUT_OF_MEMORY = "out of memory";

struct RequestResult {
  RequestOutcome outcome = RequestOutcome::Fatal;
  std::optional<protocol::ByteBuffer> converted_body;  // set exactly when Converted
  std::string message;                                 // Failed and Fatal: never empty
};

// Runs one request: a new HttpContext whose upstream body is `upstream_body` (borrowed, read in
// place: it must outlive the call; nothing leaves the context without one) and whose state holds
// `provider` under the provider key (nullptr stores no entry); then execute, one drive, and the
// task released before the context goes. Never throws, except std::bad_alloc's std::abort under
// EndProcess. Safe to call from many threads at once with the same plugin and provider.
[[nodiscard]] RequestResult run_request(const Plugin& plugin, const protocol::SharedValue* provider,
                                        std::optional<std::string_view> upstream_body,
                                        OnExhaustedMemory on_exhausted_memory) noexcept;

// A route: the provider a host stores for every answer of one configured location, read once
// from its JSON text, checked as the plugin will read it, and shared by every request's context
// without a copy. Immutable once read: any number of threads may run requests on one route at
// once.
//
// Every text a route gives is the plugin's or the JSON reader's, byte for byte, with one guard:
// where the refusal of a provider would render the value found at its api_key's place (one that
// is not a string: "invalid type: integer `7`, expected a string"), the reader describes that
// value as `<redacted>` (protocol::ApiKeyInErrors::Redacted). Nothing else is searched or
// replaced; no conversion text renders a provider value.
class Route {
 public:
  // Reads `provider_json`. The error is the JSON reader's text for text that is not JSON, else
  // that of from_value. Throws std::bad_alloc only.
  [[nodiscard]] static Result<Route, std::string> read(std::string_view provider_json);
  // A route on a provider value already read. The error is the plugin's text for a value it
  // would refuse: a null ("provider is not found") or a value that is not a provider ("Failed to
  // deserialize model provider value: ...", with the guard above). Throws std::bad_alloc only.
  [[nodiscard]] static Result<Route, std::string> from_value(json::JsonValue provider);

  // One request on this route's provider over `upstream_body`.
  [[nodiscard]] RequestResult run(const Plugin& plugin, std::string_view upstream_body,
                                  OnExhaustedMemory on_exhausted_memory) const noexcept {
    return run_request(plugin, &provider_, upstream_body, on_exhausted_memory);
  }

  [[nodiscard]] const protocol::SharedValue& provider() const noexcept { return provider_; }

 private:
  explicit Route(protocol::SharedValue provider) noexcept : provider_(std::move(provider)) {}

  protocol::SharedValue provider_;
};

}  // namespace corvane::host
