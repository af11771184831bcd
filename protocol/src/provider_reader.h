// Reading a Provider from a value that stays where it is. Private to the protocol layer.
#pragma once

#include <string_view>

#include "corvane/json/value.h"
#include "corvane/protocol/provider.h"
#include "corvane/result.h"

namespace corvane::protocol {

// Reads `stored` into `record`, a default-constructed one: the same record and the same errors
// as Provider::from_json of a deep copy of `stored`, but only what the record keeps (its strings
// and converter configurations) is copied, straight into `record`; `stored` is only read. After
// an error `record` holds a partial read, to be dropped.
[[nodiscard]] Result<Ok, RecordError> read_stored_provider(const json::JsonValue& stored,
                                                           Provider& record);

// The same reading and the same errors, by the same member rules, keeping only the api_url:
// `api_url` is set, on success, to a view into `stored`, valid as long as `stored` is unchanged.
// Nothing is copied or allocated unless an error is made.
[[nodiscard]] Result<Ok, RecordError> read_stored_provider_url(const json::JsonValue& stored,
                                                               std::string_view& api_url);

}  // namespace corvane::protocol
