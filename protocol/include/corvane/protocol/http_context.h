// HttpContext: the host's per-request context, of which the plugin uses the upstream body, the
// converted body and the shared state.
#pragma once

#include "corvane/standard.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane/protocol/byte_buffer.h"
#include "corvane/protocol/provider.h"
#include "corvane/protocol/state_store.h"
#include "corvane/result.h"

namespace corvane::protocol {

// The shared-state key under which the host stores the provider that serves the request.
inline constexpr std::string_view PROVIDER_STATE_KEY = "model_proxy:provider";
// The plugin's error text for a context that holds no provider (no entry, or a JSON null). It is
// written here, beside the lookup that finds nothing, so that a host refusing such a provider
// before any request says what the plugin would.
inline constexpr std::string_view PROVIDER_NOT_FOUND = "provider is not found";
// The plugin's text for a stored value that is not a provider: "Failed to deserialize model
// provider value: " and the reading error's debug form. A host refusing such a value before any
// request says it with this text too.
[[nodiscard]] std::string unreadable_provider_text(const RecordError& error);

// Owned by the host and lent to one execution at a time for the execution's whole life. The two
// body members are read and written without a lock: the host leaves them alone while an
// execution runs. A host may derive from it to keep members of its own.
//
// One context serves one request: the host makes it when the answer arrives and lets it go when
// the request ends. Making one takes no system call and no heap allocation, and filling it with
// a shared provider value and a borrowed body takes none either, so there is nothing to gain by
// keeping a context for the next request (and a reused context would carry the last request's
// converted body and state into the next one). It is neither copied nor moved: an execution
// holds its address.
class HttpContext {
 public:
  HttpContext() = default;
  explicit HttpContext(std::size_t state_shards) : state(state_shards) {}
  // A context filled as a host fills it for one answer: `upstream` as the upstream body, and
  // `provider` stored under PROVIDER_STATE_KEY.
  HttpContext(ByteBuffer upstream, SharedValue provider)
      : upstream_body(std::move(upstream)), state(PROVIDER_STATE_KEY, std::move(provider)) {}
  HttpContext(const HttpContext&) = delete;
  HttpContext& operator=(const HttpContext&) = delete;

  // The upstream service's answer; read in place, never changed by the plugin. An absent body
  // differs from an empty one.
  std::optional<ByteBuffer> upstream_body;
  // The body to send on; the plugin writes it only through set_converted_body.
  std::optional<ByteBuffer> converted_body;
  // The request's shared state, holding the provider under PROVIDER_STATE_KEY.
  StateStore state;

  // The provider stored under PROVIDER_STATE_KEY, read into a fresh record; nothing when the
  // entry is missing or holds null. Takes the shared lock of one shard of `state` while it
  // copies and reads the value, and holds no lock when it returns or throws. A stored value
  // that is not a valid provider throws ContractViolation with the text
  // "Failed to deserialize model provider value: " and the reading error's debug form.
  [[nodiscard]] std::optional<Provider> lookup_provider() const;

  // The same lookup for a caller that needs only part of the provider: the stored value is read
  // in place, by the same rules, with the same errors and the same ContractViolation, and
  // `use(provider)` runs on the view while the shard's shared lock is held; its result is
  // returned. Nothing exactly when lookup_provider() gives nothing (and `use` does not run).
  // What `use` returns must not refer into the view, which is gone with the lock.
  template <typename Use>
  auto with_provider(Use&& use) const
      -> std::optional<std::invoke_result_t<Use&, const ProviderView&>> {
    std::optional<StateReadHandle> entry = state.get(PROVIDER_STATE_KEY);
    if (!entry || entry->value().is_null()) return std::nullopt;
    // On an error the message is made, then the error and the handle go as this unwinds.
    Result<ProviderView, RecordError> provider = ProviderView::read(entry->value());
    if (!provider) throw_unreadable_provider(provider.error());
    return std::invoke(use, *provider);
  }

  // Releases the body held before, by its own rule, then stores `buffer`. When releasing the old
  // body throws, `buffer` is stored all the same before the failure passes on.
  void set_converted_body(ByteBuffer buffer);

 private:
  [[noreturn]] static void throw_unreadable_provider(const RecordError& error);
};

}  // namespace corvane::protocol
