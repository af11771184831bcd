// The JSON grammar: one forward pass over text where it lies, with no copy of it and no
// backtracking, reporting each thing it reads to a consumer. Private to the json layer; the
// document reader (reader.cc) is one consumer, and readers that keep less reuse the same grammar,
// limits and errors.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/json/reader.h"
#include "utf8_codec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define CORVANE_JSON_SSE2 1
#else
#define CORVANE_JSON_SSE2 0
#endif

namespace corvane::json::grammar {

// Why a read failed. Each reason has one text, given by reason_text().
enum class Reason : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedCommaOrBracket,
  ExpectedCommaOrBrace,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterInString,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

constexpr std::string_view reason_text(Reason reason) noexcept {
  switch (reason) {
    case Reason::EofWhileParsingList: return "EOF while parsing a list";
    case Reason::EofWhileParsingObject: return "EOF while parsing an object";
    case Reason::EofWhileParsingString: return "EOF while parsing a string";
    case Reason::EofWhileParsingValue: return "EOF while parsing a value";
    case Reason::ExpectedColon: return "expected `:`";
    case Reason::ExpectedCommaOrBracket: return "expected `,` or `]`";
    case Reason::ExpectedCommaOrBrace: return "expected `,` or `}`";
    case Reason::ExpectedIdent: return "expected ident";
    case Reason::ExpectedValue: return "expected value";
    case Reason::InvalidEscape: return "invalid escape";
    case Reason::InvalidNumber: return "invalid number";
    case Reason::NumberOutOfRange: return "number out of range";
    case Reason::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Reason::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Reason::KeyMustBeAString: return "key must be a string";
    case Reason::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Reason::TrailingComma: return "trailing comma";
    case Reason::TrailingCharacters: return "trailing characters";
    case Reason::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Reason::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return {};  // not reached: every reason has its case above
}

// The error `reason` at position index `position`: the index of the byte at fault plus 1, or the
// size of the text when the read met its end. The line is 1 + the line feeds before the position,
// the column the bytes between the last of them and the position. Counted only when an error is
// raised, so that reading itself keeps no line count.
inline JsonParseError error_at(std::span<const std::byte> text, Reason reason,
                               std::size_t position) noexcept {
  const char* const begin = reinterpret_cast<const char*>(text.data());
  const char* const end = begin + position;
  std::uint64_t line = 1;
  const char* line_start = begin;
  for (const char* p = begin; p != end;) {
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (found == nullptr) break;
    ++line;
    line_start = static_cast<const char*>(found) + 1;
    p = line_start;
  }
  return JsonParseError{reason_text(reason), line, static_cast<std::uint64_t>(end - line_start)};
}

// What a consumer of the grammar provides. The grammar calls, in text order:
// - null_value(), bool_value(b), unsigned_value(u), signed_value(i) (negative integers only),
//   double_value(d), string_value(content) for each scalar value;
// - begin_array() ... end_array() and begin_object() ... end_object() around a container's
//   contents; inside an object each member is key(content) followed by its value.
// A value is reported only once it has been read whole and found valid (a string after its
// closing quote and its UTF-8 check, a number after its last byte); a container's begin comes
// after its nesting check, its end at its closing bracket. After an error nothing more is
// reported and read() returns the error: whatever the consumer built by then is to be dropped.
//
// Strings: at the opening quote of a string value the grammar asks wants_string_value(), and of
// a key wants_key(). When the answer is true, `content` is the decoded content (escapes
// replaced); when false the string is still read and checked with the same errors, but not
// decoded, and `content` is empty. `content` is valid only during the call: it points into the
// text when the string has no escape, otherwise into the grammar's scratch buffer, which the next
// string reuses.
//
// Numbers: a consumer may also provide wants_number() and number_skipped(). At a number's first
// byte the grammar then asks wants_number(); when false, the number is still read and checked
// with the same errors, but its value is computed only where its range must be (an exponent, or
// more integer digits than a double's range has), and it is reported by number_skipped() or,
// when computed, by its value's callback.
//
// Callbacks may throw (std::bad_alloc); the exception leaves read() with nothing to release.
template <typename C>
concept Consumer = requires(C& consumer, bool boolean, std::uint64_t unsigned_integer,
                            std::int64_t signed_integer, double real, std::string_view content) {
  consumer.null_value();
  consumer.bool_value(boolean);
  consumer.unsigned_value(unsigned_integer);
  consumer.signed_value(signed_integer);
  consumer.double_value(real);
  { consumer.wants_string_value() } -> std::convertible_to<bool>;
  consumer.string_value(content);
  consumer.begin_array();
  consumer.end_array();
  consumer.begin_object();
  { consumer.wants_key() } -> std::convertible_to<bool>;
  consumer.key(content);
  consumer.end_object();
};

// The nearest doubles to 10^0 ... 10^308, as the compiler rounds the literals.
// clang-format off
inline constexpr std::array<double, 309> POWERS_OF_TEN = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
    1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29,
    1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49,
    1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87, 1e88, 1e89,
    1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99,
    1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109,
    1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139,
    1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189,
    1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219,
    1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229,
    1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249,
    1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289,
    1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};
// clang-format on

// The double of significand × 10^exponent, computed as the reader defines it (not correctly
// rounded: one conversion, then steps of 1e308 while the exponent is beyond ±308, then one
// multiplication or division by a power of ten). False when the result is too large; a result
// too small to represent is zero.
inline bool scale_by_power_of_ten(std::uint64_t significand, std::int32_t exponent,
                                  double& result) noexcept {
  double value = static_cast<double>(significand);
  std::int64_t remaining = exponent;
  while (remaining > 308 || remaining < -308) {
    if (value == 0.0) {
      result = 0.0;
      return true;
    }
    if (remaining > 0) return false;
    value /= 1e308;
    remaining += 308;
  }
  if (remaining >= 0) {
    value *= POWERS_OF_TEN[static_cast<std::size_t>(remaining)];
    if (std::isinf(value)) return false;
  } else {
    value /= POWERS_OF_TEN[static_cast<std::size_t>(-remaining)];
  }
  result = value;
  return true;
}

// Appends the UTF-8 form of `code_point` (at most U+10FFFF, not a surrogate).
inline void append_utf8(std::string& out, std::uint32_t code_point) {
  auto byte = [](std::uint32_t bits) {
    return static_cast<char>(static_cast<unsigned char>(bits));
  };
  if (code_point < 0x80) {
    out.push_back(byte(code_point));
  } else if (code_point < 0x800) {
    const char bytes[] = {byte(0xC0 | code_point >> 6), byte(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (code_point < 0x10000) {
    const char bytes[] = {byte(0xE0 | code_point >> 12), byte(0x80 | (code_point >> 6 & 0x3F)),
                          byte(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {byte(0xF0 | code_point >> 18), byte(0x80 | (code_point >> 12 & 0x3F)),
                          byte(0x80 | (code_point >> 6 & 0x3F)), byte(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

// Classes of bytes, as bits of BYTE_CLASSES.
inline constexpr std::uint8_t WHITESPACE = 1;  // space, tab, line feed, carriage return
inline constexpr std::uint8_t DIGIT = 2;
inline constexpr std::uint8_t STRING_PLAIN = 4;  // taken into a string as it is
inline constexpr std::array<std::uint8_t, 256> BYTE_CLASSES = [] {
  std::array<std::uint8_t, 256> classes{};
  for (std::size_t byte = 0x20; byte < 0x100; ++byte) classes[byte] = STRING_PLAIN;
  classes['"'] = 0;
  classes['\\'] = 0;
  for (const char byte : {' ', '\t', '\n', '\r'}) {
    classes[static_cast<unsigned char>(byte)] |= WHITESPACE;
  }
  for (std::size_t byte = '0'; byte <= '9'; ++byte) classes[byte] |= DIGIT;
  return classes;
}();

// The value of a hex digit, or -1 for any other byte.
inline constexpr std::array<std::int8_t, 256> HEX_VALUES = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int digit = 0; digit < 10; ++digit) {
    values[static_cast<std::size_t>('0' + digit)] = static_cast<std::int8_t>(digit);
  }
  for (int digit = 0; digit < 6; ++digit) {
    values[static_cast<std::size_t>('a' + digit)] = static_cast<std::int8_t>(10 + digit);
    values[static_cast<std::size_t>('A' + digit)] = static_cast<std::int8_t>(10 + digit);
  }
  return values;
}();

// The first byte in [p, end) that a string does not take as it is (`"`, `\` or a byte below
// 0x20), or `end`. Sixteen bytes at a time with SSE2 (always there on x86-64); elsewhere, and for
// the last bytes, eight at a time where the machine is little-endian: each test of a word flags
// the first matching byte exactly (a borrow can only flag bytes above a true match), so the
// lowest flag is the first byte that ends the run.
inline const unsigned char* scan_string_plain(const unsigned char* p,
                                              const unsigned char* end) noexcept {
#if CORVANE_JSON_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte is at most 0x1F exactly when the unsigned maximum of it and 0x1F is 0x1F.
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control));
    const auto stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (stop_mask != 0) return p + std::countr_zero(stop_mask);
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t quotes = word ^ (ONES * '"');
      const std::uint64_t backslashes = word ^ (ONES * '\\');
      const std::uint64_t stops = ((quotes - ONES) & ~quotes) |
                                  ((backslashes - ONES) & ~backslashes) |
                                  ((word - ONES * 0x20) & ~word);
      const std::uint64_t flags = stops & HIGH_BITS;
      if (flags != 0) return p + std::countr_zero(flags) / 8;
      p += 8;
    }
  }
  while (p != end && (BYTE_CLASSES[*p] & STRING_PLAIN) != 0) ++p;
  return p;
}

// One read of one text: the recursive descent over it. Recursion is bounded by the nesting
// limit.
template <Consumer C>
class Pass {
 public:
  Pass(std::span<const std::byte> text, C& consumer) noexcept
      : begin_(reinterpret_cast<const Byte*>(text.data())),
        end_(begin_ + text.size()),
        p_(begin_),
        consumer_(consumer) {}

  // Reads the whole text as one value between optional whitespace. False at the first error,
  // whose reason and position index are then reason() and position().
  [[nodiscard]] bool read_text() {
    if (!value()) return false;
    skip_whitespace();
    if (p_ != end_) return fail_at(p_, Reason::TrailingCharacters);
    return true;
  }

  [[nodiscard]] Reason reason() const noexcept { return reason_; }
  [[nodiscard]] std::size_t position() const noexcept { return position_; }

 private:
  using Byte = unsigned char;

  // Opening an array or object takes one from the budget; reaching 0 is an error, so 127
  // containers may be open at once.
  static constexpr int DEPTH_BUDGET = 128;
  // How many decimal digits always fit in a 64-bit significand.
  static constexpr std::size_t SURE_DIGITS = 19;
  // How many integer digits are taken byte by byte before eight at a time: most integer parts
  // are shorter, and for them the byte loop is the faster.
  static constexpr std::ptrdiff_t QUICK_DIGITS = 4;

  // How many bytes the UTF-8 check takes at once, ahead of the string that needs it: small
  // enough that the grammar still finds them in the cache, large enough that the check's own
  // start costs nothing.
  static constexpr std::size_t CHECK_BLOCK = 32 * 1024;

  // The check of one string, where the block check found a fault.
  static bool exact_utf8(const Byte* p, const Byte* end) noexcept {
#if defined(__x86_64__)
    return utf8::valid_sse2(p, end);
#else
    return utf8::valid_portable(p, end);
#endif
  }

  static bool is_whitespace(Byte byte) noexcept { return (BYTE_CLASSES[byte] & WHITESPACE) != 0; }
  static bool is_digit(Byte byte) noexcept { return static_cast<unsigned>(byte - '0') < 10; }

  // Digits eight bytes at a time, where the machine is little-endian (the first byte the lowest
  // of the word) and eight bytes remain: how many of them lead the word, and their value.
  static constexpr bool DIGIT_WORDS = std::endian::native == std::endian::little;
  static std::uint64_t load_word(const Byte* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  // The bytes of `word` less '0' each: a digit's value where the byte is a digit. A borrow
  // passes only from a byte below '0' to the bytes after it.
  static std::uint64_t digit_offsets(std::uint64_t word) noexcept {
    return word - 0x3030303030303030;
  }
  // How many digits lead the word whose digit_offsets() are `offsets`: a byte is no digit when
  // its offset or its offset plus 0x76 has the high bit set. A borrow or carry passes only
  // from a byte that is no digit to those after it, so the lowest byte flagged is exactly the
  // first that is no digit.
  static std::size_t leading_digits(std::uint64_t offsets) noexcept {
    const std::uint64_t not_digits =
        (offsets | (offsets + 0x7676767676767676)) & 0x8080808080808080;
    return static_cast<std::size_t>(std::countr_zero(not_digits)) / 8;
  }
  // The value of the first `count` digits (1 to 8) of the word whose digit_offsets() are
  // `offsets`: moved up so that zeros lead them, then pairs, fours and the eight combined by
  // multiplications.
  static std::uint64_t digits_value(std::uint64_t offsets, std::size_t count) noexcept {
    std::uint64_t digits = offsets << (8 * (8 - count));
    digits = digits * 10 + (digits >> 8);  // each byte: 10 × its digit + the next one's
    constexpr std::uint64_t PAIRS = 0x000000FF000000FF;
    return ((digits & PAIRS) * (100 + (std::uint64_t{1000000} << 32)) +
            ((digits >> 16) & PAIRS) * (1 + (std::uint64_t{10000} << 32))) >> 32;
  }
  static constexpr std::uint64_t WORD_SCALES[] = {1,      10,      100,      1000,     10000,
                                                  100000, 1000000, 10000000, 100000000};
  // Takes the digits from p on into `significand`, no further than `limit`, eight at a time
  // while eight bytes remain; p ends at the first byte not taken.
  const Byte* sure_digits(const Byte* p, const Byte* limit, std::uint64_t& significand) const
      noexcept {
    if constexpr (DIGIT_WORDS) {
      while (end_ - p >= 8) {
        const std::uint64_t offsets = digit_offsets(load_word(p));
        std::size_t count = leading_digits(offsets);
        if (count > static_cast<std::size_t>(limit - p)) count = static_cast<std::size_t>(limit - p);
        if (count == 0) return p;
        significand = significand * WORD_SCALES[count] + digits_value(offsets, count);
        p += count;
        if (count < 8) return p;
      }
    }
    while (p != limit && is_digit(*p)) {
      significand = significand * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    return p;
  }
  // The first byte from p on that is not a digit.
  const Byte* skip_digits(const Byte* p) const noexcept {
    if constexpr (DIGIT_WORDS) {
      while (end_ - p >= 8) {
        const std::size_t count = leading_digits(digit_offsets(load_word(p)));
        p += count;
        if (count < 8) return p;
      }
    }
    while (p != end_ && is_digit(*p)) ++p;
    return p;
  }
  // Whether significand × 10 + digit stays within 64 bits.
  static bool fits(std::uint64_t significand, unsigned digit) noexcept {
    return significand <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
  }

  bool fail_at(const Byte* at, Reason reason) noexcept {
    reason_ = reason;
    position_ = static_cast<std::size_t>(at - begin_) + 1;
    return false;
  }
  bool fail_at_end(Reason reason) noexcept {
    reason_ = reason;
    position_ = static_cast<std::size_t>(end_ - begin_);
    return false;
  }

  void skip_whitespace() noexcept {
    while (p_ != end_ && is_whitespace(*p_)) ++p_;
  }

  bool value() {
    skip_whitespace();
    if (p_ == end_) return fail_at_end(Reason::EofWhileParsingValue);
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        consumer_.null_value();
        return true;
      case 't':
        if (!literal("true")) return false;
        consumer_.bool_value(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        consumer_.bool_value(false);
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if constexpr (requires { consumer_.wants_number(); }) {
          if (!consumer_.wants_number()) return skip_number();
        }
        return number();
      case '"': {
        std::string_view content;
        if (!string(consumer_.wants_string_value(), content)) return false;
        consumer_.string_value(content);
        return true;
      }
      case '[': return array();
      case '{': return object();
      default: return fail_at(p_, Reason::ExpectedValue);
    }
  }

  // The literal `word`, whose first letter is at p_.
  bool literal(std::string_view word) noexcept {
    ++p_;
    for (const char letter : word.substr(1)) {
      if (p_ == end_) return fail_at_end(Reason::EofWhileParsingValue);
      if (*p_ != static_cast<Byte>(letter)) return fail_at(p_, Reason::ExpectedIdent);
      ++p_;
    }
    return true;
  }

  // A number, whose `-` or first digit is at p_. Digits go into a 64-bit significand and a
  // decimal exponent: integer digits that no longer fit are dropped and count in the exponent,
  // fraction digits that no longer fit are dropped.
  bool number() {
    const Byte* p = p_;  // in a register through the digit loops; p_ is set at the end
    const bool negative = *p == '-';
    if (negative) {
      ++p;
      if (p == end_) return fail_at_end(Reason::EofWhileParsingValue);
    }
    std::uint64_t significand = 0;
    std::int32_t exponent = 0;
    // Digits taken into the significand so far. Below 19 of them the next one always fits, as
    // 10^19 - 1 < 2^64 - 1: those digits need no fit test.
    std::size_t taken = 0;
    if (*p == '0') {
      ++p;
      taken = 1;
      if (p != end_ && is_digit(*p)) return fail_at(p, Reason::InvalidNumber);
    } else if (is_digit(*p)) {
      const Byte* const first = p;
      const Byte* const sure =
          static_cast<std::size_t>(end_ - p) > SURE_DIGITS ? p + SURE_DIGITS : end_;
      // Short integer parts are the most common: their first digits byte by byte, the rest of a
      // longer one eight at a time.
      const Byte* const quick = sure - p > QUICK_DIGITS ? p + QUICK_DIGITS : sure;
      do {
        significand = significand * 10 + static_cast<unsigned>(*p - '0');
        ++p;
      } while (p != quick && is_digit(*p));
      if (p == quick) p = sure_digits(p, sure, significand);
      taken = static_cast<std::size_t>(p - first);
      bool dropping = false;
      while (p != end_ && is_digit(*p)) {
        const auto digit = static_cast<unsigned>(*p - '0');
        if (!dropping && fits(significand, digit)) {
          significand = significand * 10 + digit;
        } else {
          dropping = true;
          if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
        }
        ++p;
      }
    } else {
      return fail_at(p, Reason::InvalidNumber);
    }

    bool integer = true;
    if (p != end_ && *p == '.') {
      integer = false;
      ++p;
      if (p == end_) return fail_at_end(Reason::EofWhileParsingValue);
      if (!is_digit(*p)) return fail_at(p, Reason::InvalidNumber);
      // While fewer than 19 digits are taken, each fraction digit fits and lowers the exponent
      // (from at least 0, by at most 19: no limit is near).
      if (taken < SURE_DIGITS) {
        const std::size_t room = SURE_DIGITS - taken;
        const Byte* const sure =
            static_cast<std::size_t>(end_ - p) > room ? p + room : end_;
        const Byte* const first = p;
        p = sure_digits(p, sure, significand);
        exponent -= static_cast<std::int32_t>(p - first);
        taken += static_cast<std::size_t>(p - first);
      }
      // The fit test starts afresh: the fraction's first digit may fit where the integer's did not.
      bool dropping = false;
      while (p != end_ && is_digit(*p)) {
        const auto digit = static_cast<unsigned>(*p - '0');
        if (!dropping && fits(significand, digit)) {
          significand = significand * 10 + digit;
          if (exponent > std::numeric_limits<std::int32_t>::min()) --exponent;
        } else {
          dropping = true;
        }
        ++p;
      }
    }

    if (p != end_ && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      bool negative_exponent = false;
      if (p != end_ && (*p == '+' || *p == '-')) {
        negative_exponent = *p == '-';
        ++p;
      }
      if (p == end_) return fail_at_end(Reason::EofWhileParsingValue);
      if (!is_digit(*p)) return fail_at(p, Reason::InvalidNumber);
      std::int32_t written = 0;
      do {
        const int digit = *p - '0';
        if (written > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
          if (significand != 0 && !negative_exponent) {
            return fail_at(p, Reason::NumberOutOfRange);
          }
          // Zero, or a number too small for any double: the rest of the exponent cannot matter.
          do ++p;
          while (p != end_ && is_digit(*p));
          p_ = p;
          consumer_.double_value(negative ? -0.0 : 0.0);
          return true;
        }
        written = written * 10 + digit;
        ++p;
      } while (p != end_ && is_digit(*p));
      const std::int64_t sum =
          negative_exponent ? std::int64_t{exponent} - written : std::int64_t{exponent} + written;
      exponent = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }

    if (integer && exponent == 0) {
      if (!negative) {
        p_ = p;
        consumer_.unsigned_value(significand);
        return true;
      }
      constexpr std::uint64_t MAX_NEGATIVE_MAGNITUDE = std::uint64_t{1} << 63;
      if (significand != 0 && significand <= MAX_NEGATIVE_MAGNITUDE) {
        // Negation modulo 2^64, so that the magnitude 2^63 becomes the least int64 too.
        p_ = p;
        consumer_.signed_value(static_cast<std::int64_t>(std::uint64_t{0} - significand));
        return true;
      }
    }
    double magnitude = 0.0;
    if (!scale_by_power_of_ten(significand, exponent, magnitude)) {
      return fail_at(p - 1, Reason::NumberOutOfRange);
    }
    p_ = p;
    consumer_.double_value(negative ? -magnitude : magnitude);
    return true;
  }

  // A number whose value is not wanted, whose `-` or first digit is at p_: its syntax checked
  // as number() checks it. Without an exponent and with at most RANGE_SAFE_DIGITS integer digits
  // it is within range whatever its digits (below 10^300); otherwise number() reads it whole.
  bool skip_number() {
    static constexpr std::ptrdiff_t RANGE_SAFE_DIGITS = 300;
    const Byte* p = p_;
    if (*p == '-') {
      ++p;
      if (p == end_) return fail_at_end(Reason::EofWhileParsingValue);
    }
    if (*p == '0') {
      ++p;
      if (p != end_ && is_digit(*p)) return fail_at(p, Reason::InvalidNumber);
    } else if (is_digit(*p)) {
      const Byte* const first = p;
      do ++p;
      while (p != end_ && is_digit(*p));
      if (p - first > RANGE_SAFE_DIGITS) return number();
    } else {
      return fail_at(p, Reason::InvalidNumber);
    }
    if (p != end_ && *p == '.') {
      ++p;
      if (p == end_) return fail_at_end(Reason::EofWhileParsingValue);
      if (!is_digit(*p)) return fail_at(p, Reason::InvalidNumber);
      p = skip_digits(p + 1);
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) return number();
    p_ = p;
    consumer_.number_skipped();
    return true;
  }

  // Whether the string content [first, p_), up to its closing quote, is well-formed UTF-8 as
  // it stands, where it ends past checked_end_. Its escapes are ASCII, so this holds exactly
  // when every run of raw bytes between them is well-formed, as the decoded content then is.
  // The checked window, from the start of the content that last moved it up to checked_end_,
  // is known to be well-formed and starts where the byte before is ASCII (or at the text's
  // start), so later content that ends inside it, between ASCII bytes, is whole characters of
  // it. Content that ends past the window moves the window on: from its end when the content
  // starts inside it, else from the content's start (the bytes in between hold no string byte
  // left unchecked, and any other byte above 0x7F is an error of the grammar), over at least
  // CHECK_BLOCK bytes and up to the closing quote at least. The window ends where no character
  // continues, so that none is cut; a cut one (only in a text that is not well-formed) fails
  // the check all the same. Once a block fails, the window stays where it is and each string
  // past it is checked on its own, so that the fault is found in the string that holds it.
  // Each byte goes through the block check at most once, and through the check of its string
  // at most once.
  bool raw_is_utf8(const Byte* first) noexcept {
    if (!block_fault_) {
      const Byte* const from = first >= checked_end_ ? first : checked_end_;
      const std::size_t left = static_cast<std::size_t>(end_ - from);
      const Byte* to = left > CHECK_BLOCK ? from + CHECK_BLOCK : end_;
      if (to < p_) to = p_;
      // Back to a byte that is not 10xxxxxx, at most three bytes: no further than p_, the
      // closing quote.
      for (int k = 0; k < 3 && to != end_ && to > p_ && (*to & 0xC0) == 0x80; ++k) --to;
      if (utf8::valid(from, to)) {
        checked_end_ = to;
        return true;
      }
      block_fault_ = true;
    }
    return exact_utf8(first, p_);
  }

  // The string whose opening quote is at p_; p_ ends after its closing quote. With `decode`,
  // `content` is the decoded content: the text itself when there is no escape, else scratch_.
  // An escape always yields whole characters, so the decoded content is well-formed exactly when
  // every run of raw bytes is; raw_is_utf8() checks strings that end past the checked window.
  bool string(bool decode, std::string_view& content) {
    ++p_;
    const Byte* const first = p_;
    bool escaped = false;
    for (;;) {
      const Byte* const run = p_;
      p_ = scan_string_plain(p_, end_);
      if (decode && escaped) append(run, p_);
      if (p_ == end_) return fail_at_end(Reason::EofWhileParsingString);
      if (*p_ == '"') break;
      if (*p_ != '\\') return fail_at(p_, Reason::ControlCharacterInString);
      if (decode && !escaped) {
        scratch_.clear();
        // Room for the content up to the next quote, at once: decoding never lengthens it, so
        // the buffer grows again only past an escaped quote.
        if (const void* quote = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_))) {
          scratch_.reserve(static_cast<std::size_t>(static_cast<const Byte*>(quote) - first));
        }
        append(first, p_);
        escaped = true;
      }
      if (!escape(decode)) return false;
    }
    if (p_ > checked_end_ && !raw_is_utf8(first)) [[unlikely]] {
      return fail_at(p_, Reason::InvalidUnicodeCodePoint);
    }
    if (decode) {
      content = escaped ? std::string_view(scratch_)
                        : std::string_view(reinterpret_cast<const char*>(first),
                                           static_cast<std::size_t>(p_ - first));
    }
    ++p_;
    return true;
  }

  void append(const Byte* from, const Byte* to) {
    scratch_.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
  }

  // The escape whose backslash is at p_.
  bool escape(bool decode) {
    ++p_;
    if (p_ == end_) return fail_at_end(Reason::EofWhileParsingString);
    char decoded = 0;
    switch (*p_) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': return unicode_escape(decode);
      default: return fail_at(p_, Reason::InvalidEscape);
    }
    ++p_;
    if (decode) scratch_.push_back(decoded);
    return true;
  }

  // The \u escape whose `u` is at p_, and the second of a surrogate pair.
  bool unicode_escape(bool decode) {
    ++p_;
    std::uint32_t unit = 0;
    if (!code_unit(unit)) return false;
    std::uint32_t code_point = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(p_ - 1, Reason::LoneLeadingSurrogate);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (p_ == end_) return fail_at_end(Reason::EofWhileParsingString);
      if (*p_ != '\\') return fail_at(p_, Reason::UnexpectedEndOfHexEscape);
      ++p_;
      if (p_ == end_) return fail_at_end(Reason::EofWhileParsingString);
      if (*p_ != 'u') return fail_at(p_, Reason::UnexpectedEndOfHexEscape);
      ++p_;
      std::uint32_t trail = 0;
      if (!code_unit(trail)) return false;
      if (trail < 0xDC00 || trail > 0xDFFF) return fail_at(p_ - 1, Reason::LoneLeadingSurrogate);
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
    }
    if (decode) append_utf8(scratch_, code_point);
    return true;
  }

  // The four hex digits at p_ as a code unit; p_ ends after them. All four are read before a
  // bad one is reported, at the fourth.
  bool code_unit(std::uint32_t& unit) noexcept {
    if (end_ - p_ < 4) return fail_at_end(Reason::EofWhileParsingString);
    unit = 0;
    bool hex = true;
    for (int k = 0; k < 4; ++k) {
      const std::int8_t digit = HEX_VALUES[p_[k]];
      hex = hex && digit >= 0;
      unit = unit << 4 | static_cast<std::uint32_t>(digit & 0xF);
    }
    if (!hex) return fail_at(p_ + 3, Reason::InvalidEscape);
    p_ += 4;
    return true;
  }

  // Takes one from the depth budget at the `[` or `{` at p_.
  bool open_container() noexcept {
    if (--depth_budget_ == 0) return fail_at(p_, Reason::RecursionLimitExceeded);
    ++p_;
    return true;
  }

  // The array whose `[` is at p_.
  bool array() {
    if (!open_container()) return false;
    consumer_.begin_array();
    skip_whitespace();
    if (p_ == end_) return fail_at_end(Reason::EofWhileParsingList);
    if (*p_ != ']') {
      for (;;) {
        if (!value()) return false;
        skip_whitespace();
        if (p_ == end_) return fail_at_end(Reason::EofWhileParsingList);
        if (*p_ == ']') break;
        if (*p_ != ',') return fail_at(p_, Reason::ExpectedCommaOrBracket);
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail_at_end(Reason::EofWhileParsingValue);
        if (*p_ == ']') return fail_at(p_, Reason::TrailingComma);
      }
    }
    ++p_;
    ++depth_budget_;
    consumer_.end_array();
    return true;
  }

  // The object whose `{` is at p_.
  bool object() {
    if (!open_container()) return false;
    consumer_.begin_object();
    skip_whitespace();
    if (p_ == end_) return fail_at_end(Reason::EofWhileParsingObject);
    if (*p_ != '}') {
      if (*p_ != '"') return fail_at(p_, Reason::KeyMustBeAString);
      for (;;) {
        std::string_view key;
        if (!string(consumer_.wants_key(), key)) return false;
        consumer_.key(key);
        skip_whitespace();
        if (p_ == end_) return fail_at_end(Reason::EofWhileParsingObject);
        if (*p_ != ':') return fail_at(p_, Reason::ExpectedColon);
        ++p_;
        if (!value()) return false;
        skip_whitespace();
        if (p_ == end_) return fail_at_end(Reason::EofWhileParsingObject);
        if (*p_ == '}') break;
        if (*p_ != ',') return fail_at(p_, Reason::ExpectedCommaOrBrace);
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail_at_end(Reason::EofWhileParsingValue);
        if (*p_ == '}') return fail_at(p_, Reason::TrailingComma);
        if (*p_ != '"') return fail_at(p_, Reason::KeyMustBeAString);
      }
    }
    ++p_;
    ++depth_budget_;
    consumer_.end_object();
    return true;
  }

  const Byte* const begin_;
  const Byte* const end_;
  const Byte* p_;
  C& consumer_;
  std::string scratch_;  // decoded content of the current string, when it has escapes
  int depth_budget_ = DEPTH_BUDGET;
  // The window of the text known to be well-formed UTF-8; see raw_is_utf8().
  const Byte* checked_end_ = begin_;
  bool block_fault_ = false;  // a block failed the check: strings past it are checked alone
  Reason reason_ = Reason::ExpectedValue;
  std::size_t position_ = 0;
};

// Reads `text` as exactly one JSON value between optional whitespace, reporting what it reads to
// `consumer`. Returns the first error with its line and column, or nothing when the whole text
// was read: `if (auto error = grammar::read(text, consumer)) return unexpected(*error);`.
template <Consumer C>
[[nodiscard]] std::optional<JsonParseError> read(std::span<const std::byte> text, C& consumer) {
  Pass<C> pass(text, consumer);
  if (!pass.read_text()) return error_at(text, pass.reason(), pass.position());
  return std::nullopt;
}

}  // namespace corvane::json::grammar
