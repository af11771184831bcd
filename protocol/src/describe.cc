// Descriptions of found values for the record readers' errors.
#include "describe.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "corvane/json/utf8.h"

namespace corvane::protocol {

namespace {

// Turns JSON values into the text that error messages quote. describe and describe_redacted pick
// the wording by the value's kind; describe passes strings to append_quoted and doubles to
// short_double, while describe_redacted writes a fixed placeholder for scalars and hands the other
// kinds back to describe. append_quoted decodes one character at a time, asks is_printable whether
// it may stand as it is, and spells the rest out through append_hex. The functions share only
// constant tables, so calls need no particular order.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The format characters (general category Cf) as of Unicode 15.0, in ascending order.
constexpr std::array<CodePointRange, 21> FORMAT_CHARACTERS{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Digits come out lowest first, so they are buffered and then appended backwards: 0x1F is stored
// as f, 1 and written as 1f. Eight places hold any 32-bit number, and the do-while gives zero its
// one digit.
void append_hex(std::string& out, std::uint32_t number) {
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = HEX_DIGITS[number & 0xFU];
    number >>= 4U;
  } while (number != 0);
  while (count > 0) out.push_back(digits[--count]);
}

}  // namespace

bool is_printable(char32_t code_point) noexcept {
  if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return false;
  if (code_point == 0x2028 || code_point == 0x2029) return false;
  // The early break relies on the table being ascending and free of overlaps. U+0606 passes
  // 0x0600..0x0605, then stops at 0x061C and is printable.
  for (const CodePointRange& range : FORMAT_CHARACTERS) {
    if (code_point < range.first) break;
    if (code_point <= range.last) return false;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const json::Utf8Character decoded = json::utf8_character_at(text, 0);
    // Length 0 marks a malformed sequence. Only one byte is dropped, so decoding resumes at the
    // very next byte and a valid character after a stray byte survives.
    if (decoded.length == 0) {
      out += "\\x";
      // The unsigned cast keeps the table index in 0..15; where char is signed, a byte such as
      // 0xFF would otherwise shift to a negative index.
      const auto invalid = static_cast<std::uint8_t>(text[0]);
      out.push_back(HEX_DIGITS[invalid >> 4U]);
      out.push_back(HEX_DIGITS[invalid & 0xFU]);
      text.remove_prefix(1);
      continue;
    }
    switch (decoded.code_point) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_printable(decoded.code_point)) {
          out.append(text.substr(0, decoded.length));
        } else {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(decoded.code_point));
          out.push_back('}');
        }
        break;
    }
    text.remove_prefix(decoded.length);
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string short_double(double value) {
  // Tested before the sign, so a NaN with its sign bit set still prints without a minus.
  if (std::isnan(value)) return "NaN";
  std::string out;
  // signbit, unlike a comparison with zero, also sees the minus of -0.0.
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (std::isinf(value)) return out + "inf";
  if (magnitude == 0.0) return out + "0.0";

  // The shortest round-trip digits in the form d[.ddd]e±XX.
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e_at = scientific.find('e');
  std::string digits(1, scientific[0]);
  // A single digit has no point: 1e+16 has its e at index 1. For 1.5e+03 the e is at 3, and digits
  // becomes 15.
  if (e_at > 1) digits.append(scientific.substr(2, e_at - 2));  // skip the point
  std::string_view exponent_text = scientific.substr(e_at + 1);
  const bool negative_exponent = exponent_text.front() == '-';
  // The sign must go first because from_chars does not accept a leading plus.
  exponent_text.remove_prefix(1);  // to_chars always writes the exponent's sign
  int magnitude_of_p = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(),
                  magnitude_of_p);
  const int p = negative_exponent ? -magnitude_of_p : magnitude_of_p;

  if (p >= -5 && p <= 15) {
    if (p < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-p - 1), '0');
      out += digits;
    } else {
      // With p = 3, digits 15 are padded to 1500 and given .0; with p = 2, digits 12345 split into
      // 123.45.
      const auto whole_digits = static_cast<std::size_t>(p) + 1;
      if (digits.size() <= whole_digits) {
        out += digits;
        out.append(whole_digits - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole_digits);
        out.push_back('.');
        out.append(digits, whole_digits);
      }
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(negative_exponent ? '-' : '+');
  // Printing the parsed number drops to_chars' zero padding, so e-06 becomes e-6.
  out += std::to_string(magnitude_of_p);
  return out;
}

std::string describe(const json::JsonValue& value) {
  using Kind = json::JsonValue::Kind;
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return *value.if_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(*value.if_unsigned()) + "`";
    case Kind::Signed: return "integer `" + std::to_string(*value.if_signed()) + "`";
    // short_double always leaves a point, an exponent or a word, so 1.0 is not mistaken for the
    // integer 1.
    case Kind::Double: return "floating point `" + short_double(*value.if_double()) + "`";
    case Kind::String: {
      std::string out = "string ";
      append_quoted(out, *value.if_string());
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "map";  // not reached: every kind is handled above
}

std::string describe_redacted(const json::JsonValue& value) {
  using Kind = json::JsonValue::Kind;
  switch (value.kind()) {
    case Kind::Bool: return "boolean `<redacted>`";
    case Kind::Unsigned:
    case Kind::Signed: return "integer `<redacted>`";
    case Kind::Double: return "floating point `<redacted>`";
    case Kind::String: return "string \"<redacted>\"";
    // Whatever leaves the switch is described in full, so a kind whose description shows its value
    // needs a case of its own above.
    case Kind::Null:
    case Kind::Array:
    case Kind::Object: break;
  }
  return describe(value);
}

}  // namespace corvane::protocol
