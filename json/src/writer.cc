// Compact JSON text writer: one pass over the value into one growing buffer.
#include "corvane/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "byte_scan.h"

namespace corvane::json {

namespace {

// What each byte of a string's content turns into: 0 for the byte itself, 'u' for the six
// bytes \u00XX, any other letter for the two bytes backslash and that letter.
constexpr std::array<char, 256> ESCAPES = [] {
  std::array<char, 256> table{};
  for (std::size_t byte = 0; byte < 0x20; ++byte) table[byte] = 'u';
  // The reader's one-letter escapes, the other way round; `/` is written as it is.
  for (std::size_t letter = 0; letter < table.size(); ++letter) {
    const char byte = grammar::ESCAPED[letter];
    if (byte != 0 && byte != '/') table[static_cast<unsigned char>(byte)] = static_cast<char>(letter);
  }
  return table;
}();

constexpr std::string_view LOWER_HEX = "0123456789abcdef";

void append_text(ByteVector& out, std::string_view text) { out.append(text.data(), text.size()); }

void write_string(std::string_view text, ByteVector& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = bytes + text.size();
  // Room for the quotes and the text as it is; escapes grow the buffer further.
  out.reserve_more(text.size() + 2);
  out.push_back('"');
  // The bytes that need an escape are the bytes a string read stops at (quotation mark,
  // backslash, 0x00-0x1F): runs between them are found by the reader's scan and copied whole.
  const unsigned char* run = bytes;
  for (;;) {
    const unsigned char* const stop = grammar::scan_string_plain(run, end);
    out.append(run, static_cast<std::size_t>(stop - run));
    if (stop == end) break;
    const unsigned char byte = *stop;
    const char escape = ESCAPES[byte];
    if (escape == 'u') {
      const char six[6] = {'\\', 'u', '0', '0', LOWER_HEX[byte >> 4], LOWER_HEX[byte & 0xFU]};
      out.append(six, sizeof six);
    } else {
      const char two[2] = {'\\', escape};
      out.append(two, sizeof two);
    }
    run = stop + 1;
  }
  out.push_back('"');
}

template <typename Integer>
void write_integer(Integer value, ByteVector& out) {
  char digits[24];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(written.ptr - digits));
}

// The shortest digits that read back as the same double. Digits without a fraction or an
// exponent would read back as an integer, so such a double gets ".0" and stays a double
// (1.0 is written 1.0, -0.0 as -0.0). Infinities and not-a-number have no JSON form and are
// written as null; the reader never produces them.
void write_double(double value, ByteVector& out) {
  if (!std::isfinite(value)) {
    append_text(out, "null");
    return;
  }
  char text[40];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  const auto length = static_cast<std::size_t>(written.ptr - text);
  const std::string_view digits(text, length);
  out.append(text, length);
  if (digits.find_first_of(".e") == std::string_view::npos) append_text(out, ".0");
}

void write_value(const JsonValue& value, ByteVector& out) {
  if (const JsonObject* object = value.if_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : *object) {
      if (!first) out.push_back(',');
      first = false;
      write_string(key, out);
      out.push_back(':');
      write_value(member, out);
    }
    out.push_back('}');
  } else if (const JsonArray* array = value.if_array()) {
    out.push_back('[');
    bool first = true;
    for (const JsonValue& element : *array) {
      if (!first) out.push_back(',');
      first = false;
      write_value(element, out);
    }
    out.push_back(']');
  } else if (const std::string* text = value.if_string()) {
    write_string(*text, out);
  } else if (const std::uint64_t* natural = value.if_unsigned()) {
    write_integer(*natural, out);
  } else if (const std::int64_t* negative = value.if_signed()) {
    write_integer(*negative, out);
  } else if (const double* real = value.if_double()) {
    write_double(*real, out);
  } else if (const bool* flag = value.if_bool()) {
    append_text(out, *flag ? "true" : "false");
  } else {
    append_text(out, "null");
  }
}

}  // namespace

ByteVector write_json_compact(const JsonValue& value) {
  ByteVector out(128);
  write_value(value, out);
  return out;
}

void write_json_compact(const JsonValue& value, ByteVector& out) { write_value(value, out); }

void write_json_string(std::string_view text, ByteVector& out) { write_string(text, out); }

}  // namespace corvane::json
