// Property: any bytes give a value or a positioned error. An error names one of the reader's
// twenty reasons at a position that some index 0..n of the input has: line 1 + the line feeds
// before it, column the bytes since the last of them. An end-of-input reason sits at index n;
// any other sits after its byte at fault, which fits the reason, and reading only the bytes
// before that byte either succeeds or fails at their own end (the reader makes one forward pass,
// so an error in them would have stopped the whole read earlier).
//
// A value holds well-formed UTF-8 strings, signed integers that are negative, objects in
// ascending key order; it is written compact (no whitespace outside strings) and the text reads
// back with the same shape, kinds, strings and integers. Doubles need care: the reader rounds
// more than once (the significand, then each power of ten), so a written double need not read
// back as the same double, and since the shortest form of a double is unique to it, not even
// write(read(write(v))) == write(v) holds in general. What holds, and is checked: the writer's
// text of a double reads back exactly under correct rounding (strtod); the reader's double for
// that text is the one that the reader's documented steps give (modelled below); and it lies
// within a few units in the last place of the original.
//
// In a document without objects (whose members are reordered and may be dropped) the numbers of
// the text and of the value correspond in order, so each is checked against the documented
// rules: the integer kinds exactly, and each double against the steps modelled below.
//
// The path reader agrees with parse_json on every text: the same error, or, walking no step, the
// same string when the value is one.
//
// Long texts from short inputs: an input that starts with 0xFE is expanded (expanded_text.h).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/path_reader.h"
#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "corvane/json/writer.h"
#include "expanded_text.h"
#include "fuzz_check.h"

namespace {

using corvane::json::JsonParseError;
using corvane::json::JsonValue;

constexpr std::string_view EOF_REASONS[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
};
constexpr std::string_view BYTE_REASONS[] = {
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

bool is_one_of(std::string_view reason, const auto& reasons) {
  for (std::string_view known : reasons)
    if (reason == known) return true;
  return false;
}

bool is_whitespace(unsigned char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}
bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }
bool is_hex_digit(unsigned char byte) {
  return is_digit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

// The index i (0..n) whose line and column are the error's, or nothing when no index has them.
// Line L spans the indexes from just after its (L-1)th line feed up to and including the index
// of the line feed that ends it (or n).
std::optional<std::size_t> position_index(std::string_view text, const JsonParseError& error) {
  if (error.line == 0) return std::nullopt;
  std::size_t start = 0;
  for (std::uint64_t line = 1; line < error.line; ++line) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) return std::nullopt;
    start = feed + 1;
  }
  const std::size_t feed = text.find('\n', start);
  const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
  if (error.column > end - start) return std::nullopt;
  return start + error.column;
}

// Whether the byte at fault (the one before index i) fits the reason that names it.
bool byte_fits_reason(std::string_view reason, unsigned char byte) {
  if (reason == "invalid unicode code point") return byte == '"';
  if (reason == "control character (\\u0000-\\u001F) found while parsing a string")
    return byte < 0x20;
  if (reason == "trailing comma") return byte == ']' || byte == '}';
  if (reason == "recursion limit exceeded") return byte == '[' || byte == '{';
  if (reason == "number out of range") return is_digit(byte);
  if (reason == "lone leading surrogate in hex escape") return is_hex_digit(byte);
  if (reason == "trailing characters") return !is_whitespace(byte);
  if (reason == "key must be a string") return byte != '"' && !is_whitespace(byte);
  if (reason == "expected `:`") return byte != ':' && !is_whitespace(byte);
  if (reason == "expected `,` or `]`")
    return byte != ',' && byte != ']' && !is_whitespace(byte);
  if (reason == "expected `,` or `}`")
    return byte != ',' && byte != '}' && !is_whitespace(byte);
  if (reason == "expected value")
    return !is_whitespace(byte) && std::string_view("nft-0123456789\"[{").find(static_cast<char>(
                                       byte)) == std::string_view::npos;
  return true;  // invalid escape, invalid number, expected ident, unexpected end of hex escape
}

void check_error(std::string_view text, const JsonParseError& error) {
  const std::string display = error.display();
  CORVANE_FUZZ_CHECK(error.line >= 1, display);
  const std::optional<std::size_t> index = position_index(text, error);
  CORVANE_FUZZ_CHECK(index.has_value(), display);
  CORVANE_FUZZ_CHECK(display == std::string(error.reason) + " at line " +
                                    std::to_string(error.line) + " column " +
                                    std::to_string(error.column),
                     display);

  if (is_one_of(error.reason, EOF_REASONS)) {
    CORVANE_FUZZ_CHECK(*index == text.size(), display);
    return;
  }
  CORVANE_FUZZ_CHECK(is_one_of(error.reason, BYTE_REASONS), display);
  CORVANE_FUZZ_CHECK(*index >= 1, display);
  CORVANE_FUZZ_CHECK(byte_fits_reason(error.reason, static_cast<unsigned char>(text[*index - 1])),
                     display);

  const std::string_view before = text.substr(0, *index - 1);
  auto prefix = corvane::json::parse_json(before);
  if (!prefix) {
    const std::optional<std::size_t> prefix_index = position_index(before, prefix.error());
    CORVANE_FUZZ_CHECK(prefix_index == before.size(),
                       display + "; the bytes before it: " + prefix.error().display());
  }
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto continuation = [&](std::size_t k) {
    return k < text.size() && (at(k) & 0xC0) == 0x80;
  };
  while (i < text.size()) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      i += 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      if (lead == 0xE0 && at(i + 1) < 0xA0) return false;   // overlong
      if (lead == 0xED && at(i + 1) >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      if (lead == 0xF0 && at(i + 1) < 0x90) return false;  // overlong
      if (lead == 0xF4 && at(i + 1) >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

void check_value_model(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool:
    case JsonValue::Kind::Unsigned:
      return;
    case JsonValue::Kind::Signed:
      CORVANE_FUZZ_CHECK(*value.if_signed() < 0);
      return;
    case JsonValue::Kind::Double:
      CORVANE_FUZZ_CHECK(std::isfinite(*value.if_double()));
      return;
    case JsonValue::Kind::String:
      CORVANE_FUZZ_CHECK(is_utf8(*value.if_string()));
      return;
    case JsonValue::Kind::Array:
      for (const JsonValue& element : *value.if_array()) check_value_model(element);
      return;
    case JsonValue::Kind::Object: {
      const std::string* previous = nullptr;
      for (const auto& [key, member] : *value.if_object()) {
        CORVANE_FUZZ_CHECK(is_utf8(key));
        CORVANE_FUZZ_CHECK(previous == nullptr || *previous < key, "keys out of order");
        previous = &key;
        check_value_model(member);
      }
      return;
    }
  }
}

// No space, tab or line break outside strings, and no raw control byte inside one.
void check_compact(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (in_string) {
      CORVANE_FUZZ_CHECK(byte >= 0x20, std::string(text));
      if (byte == '\\') ++i;
      else if (byte == '"') in_string = false;
    } else {
      CORVANE_FUZZ_CHECK(!is_whitespace(byte), std::string(text));
      if (byte == '"') in_string = true;
    }
  }
  CORVANE_FUZZ_CHECK(!in_string, std::string(text));
}

// The powers of ten as the nearest doubles; strtod rounds correctly.
const double* powers_of_ten() {
  static const auto* table = [] {
    auto* powers = new double[309];
    for (int k = 0; k <= 308; ++k) {
      const std::string text = "1e" + std::to_string(k);
      powers[k] = std::strtod(text.c_str(), nullptr);
    }
    return powers;
  }();
  return table;
}

// The reader's documented steps for the double of a valid JSON number text: a 64-bit
// significand that stops taking digits once one no longer fits, a decimal exponent, then one
// conversion and one multiplication or division by a power of ten (after dividing by 1e308 while
// the exponent is below -308). Nothing when the steps find the number out of range.
std::optional<double> documented_double(std::string_view text) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::size_t p = 0;
  const bool negative = p < text.size() && text[p] == '-';
  if (negative) ++p;
  std::uint64_t s = 0;
  std::int64_t e = 0;
  const auto digit_at = [&](std::size_t k) { return static_cast<std::uint64_t>(text[k] - '0'); };
  const auto fits = [&](std::uint64_t d) { return s <= (MAX - d) / 10; };
  bool dropping = false;
  for (; p < text.size() && is_digit(static_cast<unsigned char>(text[p])); ++p) {
    if (!dropping && fits(digit_at(p))) {
      s = s * 10 + digit_at(p);
    } else {
      dropping = true;
      ++e;
    }
  }
  if (p < text.size() && text[p] == '.') {
    dropping = false;
    for (++p; p < text.size() && is_digit(static_cast<unsigned char>(text[p])); ++p) {
      if (!dropping && fits(digit_at(p))) {
        s = s * 10 + digit_at(p);
        --e;
      } else {
        dropping = true;
      }
    }
  }
  const double zero = negative ? -0.0 : 0.0;
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    bool negative_exponent = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-'))
      negative_exponent = text[p++] == '-';
    std::int64_t x = 0;
    for (; p < text.size() && is_digit(static_cast<unsigned char>(text[p])); ++p) {
      x = x * 10 + static_cast<std::int64_t>(digit_at(p));
      if (x > 2147483647) {
        if (s == 0 || negative_exponent) return zero;
        return std::nullopt;
      }
    }
    e = negative_exponent ? e - x : e + x;
  }
  e = std::clamp<std::int64_t>(e, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max());
  double f = static_cast<double>(s);
  while (e > 308 || e < -308) {
    if (f == 0) return zero;
    if (e > 0) return std::nullopt;
    f /= powers_of_ten()[308];
    e += 308;
  }
  if (e >= 0) {
    f *= powers_of_ten()[e];
    if (std::isinf(f)) return std::nullopt;
  } else {
    f /= powers_of_ten()[-e];
  }
  return negative ? -f : f;
}

void check_double_round_trip(double original, double read_back) {
  const std::string written(corvane::json::write_json_compact(JsonValue(original)).view());
  CORVANE_FUZZ_CHECK(std::strtod(written.c_str(), nullptr) == original &&
                         std::signbit(std::strtod(written.c_str(), nullptr)) ==
                             std::signbit(original),
                     "written as " + written);
  const std::optional<double> documented = documented_double(written);
  CORVANE_FUZZ_CHECK(documented.has_value(), "written as " + written);
  CORVANE_FUZZ_CHECK(std::memcmp(&*documented, &read_back, sizeof(double)) == 0,
                     "written as " + written);
  CORVANE_FUZZ_CHECK(std::signbit(read_back) == std::signbit(original), written);
  const double tolerance = std::max(std::fabs(original), std::numeric_limits<double>::min()) *
                           std::ldexp(1.0, -49);
  CORVANE_FUZZ_CHECK(std::fabs(read_back - original) <= tolerance, "written as " + written);
}

// Same shape and kinds, equal strings and integers; doubles as above.
void check_same(const JsonValue& original, const JsonValue& read_back) {
  CORVANE_FUZZ_CHECK(original.kind() == read_back.kind());
  if (const double* a = original.if_double()) {
    const double* b = read_back.if_double();
    CORVANE_FUZZ_CHECK(b != nullptr);
    check_double_round_trip(*a, *b);
  } else if (const auto* a_elements = original.if_array()) {
    const auto* b_elements = read_back.if_array();
    CORVANE_FUZZ_CHECK(b_elements != nullptr && a_elements->size() == b_elements->size());
    for (std::size_t i = 0; i < a_elements->size(); ++i)
      check_same((*a_elements)[i], (*b_elements)[i]);
  } else if (const auto* a_members = original.if_object()) {
    const auto* b_members = read_back.if_object();
    CORVANE_FUZZ_CHECK(b_members != nullptr && a_members->size() == b_members->size());
    for (std::size_t i = 0; i < a_members->size(); ++i) {
      CORVANE_FUZZ_CHECK((*a_members)[i].first == (*b_members)[i].first);
      check_same((*a_members)[i].second, (*b_members)[i].second);
    }
  } else {
    CORVANE_FUZZ_CHECK(original == read_back);
  }
}

// The number tokens of valid JSON text, in order, or nothing when the text has an object.
std::optional<std::vector<std::string_view>> number_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '{') return std::nullopt;
    if (byte == '"') {
      for (++i; text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
    } else if (byte == '-' || is_digit(byte)) {
      const std::size_t start = i;
      while (i < text.size() &&
             std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos)
        ++i;
      tokens.push_back(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return tokens;
}

void collect_numbers(const JsonValue& value, std::vector<const JsonValue*>& numbers) {
  if (value.is_number()) numbers.push_back(&value);
  if (const auto* elements = value.if_array())
    for (const JsonValue& element : *elements) collect_numbers(element, numbers);
}

// The value that the documented rules give for a number token of valid JSON text.
void check_number(std::string_view token, const JsonValue& number) {
  const std::string shown(token.substr(0, 64));
  const bool integer = token.find_first_of(".eE") == std::string_view::npos;
  const bool negative = token.front() == '-';
  if (integer) {
    const std::string_view digits = negative ? token.substr(1) : token;
    // Up to 20 digits may still fit; compare against the limits as decimal strings.
    const auto at_most = [&](std::string_view limit) {
      return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
    };
    if (!negative && at_most("18446744073709551615")) {
      CORVANE_FUZZ_CHECK(number.is_unsigned(), shown);
      CORVANE_FUZZ_CHECK(std::to_string(*number.if_unsigned()) == digits, shown);
      return;
    }
    if (negative && digits != "0" && at_most("9223372036854775808")) {
      CORVANE_FUZZ_CHECK(number.is_signed(), shown);
      CORVANE_FUZZ_CHECK(std::to_string(*number.if_signed()) == token, shown);
      return;
    }
  }
  const double* value = number.if_double();
  CORVANE_FUZZ_CHECK(value != nullptr, shown);
  const std::optional<double> documented = documented_double(token);
  CORVANE_FUZZ_CHECK(documented.has_value(), "read although out of range: " + shown);
  CORVANE_FUZZ_CHECK(std::memcmp(&*documented, value, sizeof(double)) == 0, shown);
}

void check_numbers(std::string_view text, const JsonValue& value) {
  const std::optional<std::vector<std::string_view>> tokens = number_tokens(text);
  if (!tokens) return;
  std::vector<const JsonValue*> numbers;
  collect_numbers(value, numbers);
  CORVANE_FUZZ_CHECK(numbers.size() == tokens->size());
  for (std::size_t i = 0; i < numbers.size(); ++i) check_number((*tokens)[i], *numbers[i]);
}

// The path reader, walking no step, against parse_json's result for the same text.
void check_path_reader(std::string_view text,
                       const corvane::Result<JsonValue, JsonParseError>& value) {
  auto found = corvane::json::read_string_at(std::as_bytes(std::span(text)), {});
  CORVANE_FUZZ_CHECK(found.has_value() == value.has_value(),
                     found ? std::string("the path reader read it")
                           : "the path reader failed: " + found.error().display());
  if (!value) {
    CORVANE_FUZZ_CHECK(found.error() == value.error(), found.error().display());
    return;
  }
  const std::string* string = value->if_string();
  CORVANE_FUZZ_CHECK(found->found() == (string != nullptr));
  if (string != nullptr) CORVANE_FUZZ_CHECK(found->content() == *string);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string expanded;
  const std::string_view text = corvane::fuzz::text_of(data, size, expanded);
  auto value = corvane::json::parse_json(text);
  check_path_reader(text, value);
  if (!value) {
    check_error(text, value.error());
    return 0;
  }
  check_value_model(*value);
  check_numbers(text, *value);

  const corvane::ByteVector written = corvane::json::write_json_compact(*value);
  check_compact(written.view());
  auto read_back = corvane::json::parse_json(written.view());
  CORVANE_FUZZ_CHECK(read_back.has_value(),
                     read_back ? std::string() : read_back.error().display());
  check_same(*value, *read_back);
  return 0;
}
