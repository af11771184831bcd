// Compact JSON text writer: no whitespace, object members in key order, fixed escapes.
#pragma once

#include "corvane/standard.h"

#include <string_view>

#include "corvane/byte_vector.h"
#include "corvane/json/value.h"

namespace corvane::json {

// The text of each kind of value:
// - null, true, false; integers as decimal digits, `-` before a negative one;
// - strings between quotation marks, with \" \\ \b \f \n \r \t, \u00xx (lower-case hex) for the
//   other bytes 0x00-0x1F, and every other byte (slash, 0x7F, 0x80-0xFF) as it is: UTF-8 is
//   written raw, never as \u escapes;
// - arrays in order, objects in ascending byte order of their keys;
// - doubles in the shortest form that reads back as the same double, with ".0" added where the
//   digits alone would read back as an integer (1.0, -0.0, 123456.0). Infinities and
//   not-a-number have no JSON form and are written as null; the reader never produces them.
// No whitespace anywhere and nothing after the value. Nesting is written by recursion.

// Writes `value` as compact JSON into a new buffer, for which 128 bytes are reserved before the
// first byte is written. Writing into memory cannot fail (exhausted memory aside).
[[nodiscard]] ByteVector write_json_compact(const JsonValue& value);

// Appends the compact text of `value` to `out`, which grows as needed.
void write_json_compact(const JsonValue& value, ByteVector& out);

// Appends `text` as a JSON string, between quotation marks and with the escapes above: the bytes
// that write_json_compact writes for a string value.
void write_json_string(std::string_view text, ByteVector& out);

}  // namespace corvane::json
