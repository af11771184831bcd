// The texts that the record readers put into their errors: the description of a found value,
// the quoted and escaped form of a string, and the short form of a double.
#pragma once

#include <string>
#include <string_view>

#include "corvane/json/value.h"

namespace corvane::protocol {

// Whether a code point is written as it is inside a quoted string. Not printable: the control
// characters (U+0000..U+001F, U+007F, U+0080..U+009F), the line and paragraph separators
// (U+2028, U+2029) and the invisible format characters (general category Cf: soft hyphen,
// zero-width and bidirectional controls, the byte order mark, tags and the like), since those
// break a line of a log or hide or reorder what a reader sees. Every other code point is
// printable, unassigned and private-use ones included.
[[nodiscard]] bool is_printable(char32_t code_point) noexcept;

// Appends `text` between double quotes: a backslash before each double quote and backslash;
// tab, carriage return, line feed and NUL as \t \r \n \0; other code points that are not
// printable as \u{hex} (lower-case, no leading zeros); the rest as they are. A byte that does
// not start a well-formed UTF-8 sequence is written as \x and two lower-case hex digits, so the
// output is always valid UTF-8 and shows the bytes that were there.
void append_quoted(std::string& out, std::string_view text);
[[nodiscard]] std::string quoted(std::string_view text);

// The shortest decimal digits that read back as `value`, laid out plainly when the decimal
// exponent of the first digit is from -5 to 15 (1500.0, 0.00001) and in exponent form
// otherwise (1e+16, 1e-6). Zero is 0.0 or -0.0; not-a-number is NaN and infinity inf or -inf.
[[nodiscard]] std::string short_double(double value);

// What an error says it found: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"...\"" (quoted as above), "sequence" or "map".
[[nodiscard]] std::string describe(const json::JsonValue& value);

// The same description with the value itself left out, for a found value that is a credential:
// "boolean `<redacted>`", "integer `<redacted>`", "floating point `<redacted>`",
// "string \"<redacted>\""; "null", "sequence" and "map" show no value and stay as they are.
[[nodiscard]] std::string describe_redacted(const json::JsonValue& value);

}  // namespace corvane::protocol
