// The request context's operations: the provider lookup in the shared state and the hand-over
// of the converted body.
#include "corvane/protocol/http_context.h"

#include <string>
#include <utility>

#include "corvane/json/value.h"
#include "corvane/protocol/contract_violation.h"
#include "corvane/result.h"
#include "provider_reader.h"

namespace corvane::protocol {

namespace {

// The stored provider's value, with `entry` holding its shard's shared lock; nothing when the
// entry is missing or holds null (and then no lock is held once `entry` goes).
const json::JsonValue* stored_provider(const StateStore& state,
                                       std::optional<StateReadHandle>& entry) {
  entry = state.get(PROVIDER_STATE_KEY);
  if (!entry) return nullptr;
  const json::JsonValue& stored = entry->value();
  if (stored.is_null()) return nullptr;
  return &stored;
}

// The error value and then the handle go while this unwinds.
[[noreturn]] void unreadable_provider(const RecordError& error) {
  throw ContractViolation("Failed to deserialize model provider value: " + error.debug());
}

}  // namespace

std::optional<Provider> HttpContext::lookup_provider() const {
  // Built where the caller receives it: every return below gives back this one object.
  std::optional<Provider> provider;
  // The handle holds the shard's shared lock: the copy and the reading below run under it, and
  // every return and every throw from here on lets it go.
  std::optional<StateReadHandle> entry;
  const json::JsonValue* stored = stored_provider(state, entry);
  if (stored == nullptr) return provider;

  // The stored value is copied as it is read: each member the record keeps is copied into it,
  // the rest is only looked at. The record and any error are those of reading a deep copy.
  Result<Ok, RecordError> read = read_stored_provider(*stored, provider.emplace());
  if (!read) unreadable_provider(read.error());
  return provider;
}

std::optional<bool> HttpContext::provider_api_url_ends_with(std::string_view suffix) const {
  std::optional<StateReadHandle> entry;
  const json::JsonValue* stored = stored_provider(state, entry);
  if (stored == nullptr) return std::nullopt;

  // The whole value is checked as lookup_provider checks it; the api_url is looked at in place,
  // under the lock, and nothing else is kept.
  std::string_view api_url;
  Result<Ok, RecordError> read = read_stored_provider_url(*stored, api_url);
  if (!read) unreadable_provider(read.error());
  return api_url.ends_with(suffix);
}

void HttpContext::set_converted_body(ByteBuffer buffer) {
  if (converted_body) {
    try {
      converted_body->release();
    } catch (...) {
      // The old body's rule failed; the new body is stored before the failure passes on.
      converted_body = std::move(buffer);
      throw;
    }
  }
  converted_body = std::move(buffer);
}

}  // namespace corvane::protocol
