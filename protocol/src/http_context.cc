// The request context's operations: the provider lookup in the shared state and the hand-over
// of the converted body.
#include "corvane/protocol/http_context.h"

#include <string>
#include <utility>

#include "corvane/json/value.h"
#include "corvane/protocol/contract_violation.h"
#include "corvane/result.h"

namespace corvane::protocol {

std::string unreadable_provider_text(const RecordError& error) {
  return "Failed to deserialize model provider value: " + error.debug();
}

void HttpContext::throw_unreadable_provider(const RecordError& error) {
  throw ContractViolation(unreadable_provider_text(error));
}

std::optional<Provider> HttpContext::lookup_provider() const {
  // The copy is made from the view under the shard's shared lock.
  return with_provider([](const ProviderView& provider) { return Provider::from_view(provider); });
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
