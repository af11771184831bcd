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

std::optional<Provider> HttpContext::lookup_provider() const {
  // The handle holds the shard's shared lock: the copy and the reading below run under it, and
  // every return and every throw from here on lets it go.
  std::optional<StateReadHandle> entry = state.get(PROVIDER_STATE_KEY);
  if (!entry) return std::nullopt;

  const json::JsonValue& stored = entry->value();
  if (stored.is_null()) return std::nullopt;

  // The stored value is copied as it is read: each member the record keeps is copied into it,
  // the rest is only looked at. The record and any error are those of reading a deep copy.
  Result<Provider, RecordError> provider = read_stored_provider(stored);
  if (!provider) {
    // The error value and then the handle go while this unwinds.
    throw ContractViolation("Failed to deserialize model provider value: " +
                            provider.error().debug());
  }
  return std::move(*provider);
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
