// ContractViolation: the one exception type for a breach of the host's contract.
#pragma once

#include "corvane/standard.h"

#include <stdexcept>

namespace corvane::protocol {

// Thrown when the host breaks its contract with the plugin (a task driven again, a context
// without an upstream body, a stored provider value that is not a valid provider). It carries
// the diagnostic text as what(), unwinds out of the plugin's operation to the host, which may
// catch it, and is never turned into a result. Host and plugin must share the C++ runtime.
class ContractViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace corvane::protocol
