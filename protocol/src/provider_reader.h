// Reading a Provider from a value that stays where it is. Private to the protocol layer.
#pragma once

#include "corvane/json/value.h"
#include "corvane/protocol/provider.h"
#include "corvane/result.h"

namespace corvane::protocol {

// The same record and the same errors as Provider::from_json of a deep copy of `stored`, but
// only what the record keeps (its strings and converter configurations) is copied, straight into
// the record; `stored` is only read.
[[nodiscard]] Result<Provider, RecordError> read_stored_provider(const json::JsonValue& stored);

}  // namespace corvane::protocol
