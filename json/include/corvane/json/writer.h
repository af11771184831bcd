// Compact JSON text writer: no whitespace, object members in key order, fixed escapes.
#pragma once

#include "corvane/byte_vector.h"
#include "corvane/json/value.h"

namespace corvane::json {

// Writes `value` as compact JSON into a new buffer, for which 128 bytes are reserved before the
// first byte is written. Writing into memory cannot fail (exhausted memory aside).
[[nodiscard]] ByteVector write_json_compact(const JsonValue& value);

// Appends the compact text of `value` to `out`.
void write_json_compact(const JsonValue& value, ByteVector& out);

}  // namespace corvane::json
