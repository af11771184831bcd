// One JSON number, from its first byte: its syntax checked, and its value computed when the
// consumer wants it or when its range must be known. Private to the json layer; scan_number()
// reports what it found to the grammar, which passes it on to its consumer.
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

#include "byte_scan.h"
#include "reasons.h"

namespace corvane::json::grammar {

// ---- Powers of ten --------------------------------------------------------------------------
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

// ---- Digits eight at a time -------------------------------------------------------------------
// Where the machine is little-endian (the first byte the lowest of a word) and eight bytes
// remain, digits are taken from one 8-byte word: how many of them lead it, and their value.
namespace digits {

using Byte = unsigned char;

inline constexpr bool IN_WORDS = std::endian::native == std::endian::little;

// How many decimal digits always fit in a 64-bit significand: 10^19 - 1 < 2^64 - 1.
inline constexpr std::size_t ALWAYS_FIT = 19;
// How many integer digits are taken byte by byte before eight at a time: most integer parts
// are shorter, and for them the byte loop measured faster. Rerun parse/numbers_2m and
// parse/twitter_600k after a change; the reader's tests of every digit count pin the values.
inline constexpr std::ptrdiff_t BYTEWISE_FIRST = 4;

inline std::uint64_t load_word(const Byte* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
// The bytes of `word` less '0' each: a digit's value where the byte is a digit. A borrow
// passes only from a byte below '0' to the bytes after it.
inline std::uint64_t offsets(std::uint64_t word) noexcept { return word - 0x3030303030303030; }
// How many digits lead the word whose offsets() are `offsets`: a byte is no digit when its
// offset or its offset plus 0x76 has the high bit set. A borrow or carry passes only from a byte
// that is no digit to those after it, so the lowest byte flagged is exactly the first that is
// no digit.
inline std::size_t leading(std::uint64_t offsets) noexcept {
  const std::uint64_t not_digits = (offsets | (offsets + 0x7676767676767676)) & 0x8080808080808080;
  return static_cast<std::size_t>(std::countr_zero(not_digits)) / 8;
}
// The value of the first `count` digits (1 to 8) of the word whose offsets() are `offsets`:
// moved up so that zeros lead them, then pairs, fours and the eight combined by multiplications.
inline std::uint64_t value(std::uint64_t offsets, std::size_t count) noexcept {
  std::uint64_t digits = offsets << (8 * (8 - count));
  digits = digits * 10 + (digits >> 8);  // each byte: 10 × its digit + the next one's
  constexpr std::uint64_t PAIRS = 0x000000FF000000FF;
  return ((digits & PAIRS) * (100 + (std::uint64_t{1000000} << 32)) +
          ((digits >> 16) & PAIRS) * (1 + (std::uint64_t{10000} << 32))) >>
         32;
}
inline constexpr std::uint64_t SCALES[] = {1,      10,      100,      1000,     10000,
                                           100000, 1000000, 10000000, 100000000};

// Takes the digits from p on into `significand`, no further than `limit` (at most `end`), eight
// at a time while eight bytes remain before `end`; returns the first byte not taken.
inline const Byte* take_digits(const Byte* p, const Byte* limit, const Byte* end,
                             std::uint64_t& significand) noexcept {
  if constexpr (IN_WORDS) {
    while (end - p >= 8) {
      const std::uint64_t word = offsets(load_word(p));
      std::size_t count = leading(word);
      if (count > static_cast<std::size_t>(limit - p)) count = static_cast<std::size_t>(limit - p);
      if (count == 0) return p;
      significand = significand * SCALES[count] + value(word, count);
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

// The first byte from p on, before `end`, that is not a digit.
inline const Byte* skip_digits(const Byte* p, const Byte* end) noexcept {
  if constexpr (IN_WORDS) {
    while (end - p >= 8) {
      const std::size_t count = leading(offsets(load_word(p)));
      p += count;
      if (count < 8) return p;
    }
  }
  while (p != end && is_digit(*p)) ++p;
  return p;
}

// Whether significand × 10 + digit stays within 64 bits.
inline bool fits_one_more(std::uint64_t significand, unsigned digit) noexcept {
  return significand <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
}

}  // namespace digits

// ---- The scan ---------------------------------------------------------------------------------

// The end of a number of the commonest form, `-`? (`0` | [1-9][0-9]*) (`.` [0-9]+)? with no
// exponent, when all of it and the byte after it lie among the 16 bytes from `first` on; else
// null, and the full scan below decides (it then also finds every fault, as the fast form holds
// none). One 16-byte load and two masks instead of the byte and word steps of the full scan: the
// digits' mask gives the integer part's end, and after a `.` the fraction's. A number of this
// form needs no range check (at most 15 digits), so a consumer that does not want its value only
// needs its end; `fraction` says whether it had one. The grammar tries it first only after a
// number with a fraction (TextReader::item_value), where the next is likely to have one too.
// Measured with read_string_at (cachegrind, and a driver reading each text N times, both builds in
// one run): tried before every number, on numbers_2m (coordinates with six decimals, short
// integers) 12 % fewer instructions and 0.87 of the time, but the whole request on the answers,
// whose numbers are few (one every 32 bytes) and mostly integers, which the byte steps take about
// as fast, 1.03-1.05 of the time (job/answer_0.5k and answer_64k); tried only after a fraction,
// numbers_2m 0.87 of the time of the build that tried it always (1.86 to 2.12-2.15 GB/s) and the
// answers' whole request 0.94-0.95 of its time (job/answer_0.5k, answer_64k, answer_4m).
// Also tried and left out: the same questions by two 8-byte words (no gain on numbers_2m), and
// without jumps (the number's end then waits on the whole computation: 1.23 times the time on
// numbers_2m; with only its first three questions joined, 1.03-1.09 on the answers).
// SSE2 only (every x86-64); elsewhere always null.
inline const unsigned char* short_plain_number_end(const unsigned char* first,
                                                   const unsigned char* end,
                                                   bool& fraction) noexcept {
#if CORVANE_JSON_SSE2
  if (end - first < 16) return nullptr;
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
  const __m128i offsets = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  // A byte is a digit exactly when its offset from '0', unsigned, is at most 9.
  const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(offsets, _mm_set1_epi8(9)), offsets);
  // One bit for each byte that is no digit; bits 16 to 31 are set too, so that a count of
  // trailing zeros never passes the loaded bytes.
  const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(digits));
  const unsigned start = first[0] == '-' ? 1 : 0;
  const unsigned integer = static_cast<unsigned>(std::countr_zero(others >> start));
  // No digit, a leading zero followed by a digit (a fault), or digits up to the load's end.
  if (integer == 0 || (integer > 1 && first[start] == '0')) return nullptr;
  unsigned after = start + integer;
  if (after == 16) return nullptr;
  fraction = first[after] == '.';
  if (fraction) {
    const unsigned digits_after = static_cast<unsigned>(std::countr_zero(others >> (after + 1)));
    after += 1 + digits_after;
    if (digits_after == 0 || after >= 16) return nullptr;
  }
  if ((first[after] | 0x20) == 'e') return nullptr;
  return first + after;
#else
  (void)first;
  (void)end;
  (void)fraction;
  return nullptr;
#endif
}

// The end of a run of numbers of an array, each of the form of short_plain_number_end() and
// each followed by a comma, from `first` (the first byte of an element) on: where the run's last
// element starts, after the run's last comma, or `first` itself when no element from there on
// could be taken. The run's elements are checked by the same grammar as one by one, so that a
// consumer that wants none of their values may take them at once; whatever the run does not take
// (the array's last element, a number of another form, whitespace, a fault) is left to the
// grammar's own scan, which then finds every fault where it finds it now.
//
// 64 bytes at a time from `first` on: five masks (digits, zeros, `-`, `.`, `,`), bit i for byte
// i, and a fault mask whose bit i says that byte i breaks the form given the bytes before it:
// - an element starts at the run's first byte and after each comma, with a digit or a `-`;
// - a `-` only where an element starts, and a digit after it;
// - a `.` between two digits, and at most one in an element: adding each `.`'s next bit to the
//   digits carries through the digits after it and stops on the byte that follows them, which
//   must not be another `.`;
// - a `0` that starts an integer part is not followed by a digit.
// (A digit before each `.` and each comma follows: any other byte before one is an element's
// start, a `-` or a `.`, each already followed by what it may not be.) Each bit depends only on the bytes up to its own, and what one 64 bytes hand to the next (the
// kind of their last byte, the addition's carry) are single bits, so that the next 64 bytes are
// loaded and classified while these are checked: the run is not a chain from comma to comma. The
// run ends after the last comma whose next byte lies before the first fault and the first byte of
// another kind (so that the element there starts with a digit or a `-`). 64 bytes without a comma
// end the run too, so that an element has fewer than 128 bytes, far fewer than a double's range
// needs to be checked (RANGE_SAFE_DIGITS): taking it at once is taking it as scan_number<false>
// takes it. `fraction` is set to whether the last 64 bytes taken held a fraction, as
// short_plain_number_end() sets it. SSE2 only (every x86-64); elsewhere always `first`.
//
// Measured with read_string_at (a driver reading each text N times, builds alternating in one
// run): beside the grammar's own scan of each number, answer_4m 2.34-2.38 -> 3.05-3.12 GB/s,
// answer_64k 3.66 -> 4.97-5.01, numbers_2m 1.89-2.11 -> 2.21-2.23 (its pairs of coordinates hold
// no run: see TextReader::array). The run's first form started each 64 bytes after the last comma
// of the 64 before, and so waited for them: this one takes 0.95-0.98 of its time on answer_4m and
// 0.91-0.97 on answer_64k. With AVX-512's comparisons for the masks (a kernel chosen at run time)
// the time was the same, on both forms (json/src/README.md).
inline const unsigned char* plain_number_run(const unsigned char* first,
                                             const unsigned char* end, bool& fraction) noexcept {
#if CORVANE_JSON_SSE2
  const unsigned char* taken_to = first;
  // Byte -1 of the 64 bytes at q: an element starts at byte 0, after a comma, a `-`, a `.`, a `0`
  // that starts an integer part; the addition's carry.
  std::uint64_t start_before = 1;
  std::uint64_t comma_before = 0;
  std::uint64_t minus_before = 0;
  std::uint64_t dot_before = 0;
  std::uint64_t leading_zero_before = 0;
  bool carry = false;
  for (const unsigned char* q = first; end - q >= 64; q += 64) {
    std::uint64_t digit = 0;
    std::uint64_t zero = 0;
    std::uint64_t minus = 0;
    std::uint64_t dot = 0;
    std::uint64_t comma = 0;
    for (int part = 0; part < 4; ++part) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * part));
      const __m128i offsets = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
      const auto mask = [](__m128i bits) {
        return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(bits))};
      };
      const int shift = 16 * part;
      digit |= mask(_mm_cmpeq_epi8(_mm_min_epu8(offsets, _mm_set1_epi8(9)), offsets)) << shift;
      zero |= mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('0'))) << shift;
      minus |= mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'))) << shift;
      dot |= mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))) << shift;
      comma |= mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(','))) << shift;
    }
    const std::uint64_t other = ~(digit | minus | dot | comma);
    const std::uint64_t starts = comma << 1 | start_before;
    const std::uint64_t after_minus = minus << 1 | minus_before;
    const std::uint64_t after_dot = dot << 1 | dot_before;
    const std::uint64_t leading_zero = zero & (starts | after_minus);
    std::uint64_t sum = 0;
    // two statements: the second addition reads the sum the first wrote, and the operands of
    // one expression would be unsequenced
    const bool carry_of_digits = __builtin_add_overflow(digit, after_dot, &sum);
    const bool carry_of_carry = __builtin_add_overflow(sum, std::uint64_t{carry}, &sum);
    const bool carry_out = carry_of_digits || carry_of_carry;
    const std::uint64_t fault =
        (starts & ~(digit | minus)) | (minus & ~starts) | (after_minus & ~digit) |
        (after_dot & ~digit) | (sum & ~digit & dot) |
        ((leading_zero << 1 | leading_zero_before) & digit);
    // The first byte that ends the run: a fault, a byte of another kind, or byte 0 of 64 bytes
    // without a comma.
    const std::uint64_t stops = fault | other | (comma == 0 ? 1 : 0);
    const std::uint64_t before_stop = (stops & (0 - stops)) - 1;  // all ones when none
    const std::uint64_t after_commas = (comma << 1 | comma_before) & before_stop;
    if (after_commas != 0) {
      taken_to = q + (63 - std::countl_zero(after_commas));
      fraction = (dot & before_stop) != 0;
    }
    if (stops != 0) break;
    start_before = comma >> 63;
    comma_before = comma >> 63;
    minus_before = minus >> 63;
    dot_before = dot >> 63;
    leading_zero_before = leading_zero >> 63;
    carry = carry_out;
  }
  return taken_to;
#else
  (void)end;
  (void)fraction;
  return first;
#endif
}

// Where scan_number() reports what it found, by one call as its last act, whose result it
// returns (the grammar's: true to go on, false at a fault). `end` is past the number's last byte;
// a fault's `at` is the byte at fault, or the text's end where the number met it.
template <typename O>
concept NumberOut = requires(O& out, const unsigned char* end, Reason reason) {
  { out.unsigned_number(end, std::uint64_t{}) } -> std::same_as<bool>;
  { out.signed_number(end, std::int64_t{}) } -> std::same_as<bool>;  // negative only
  { out.double_number(end, double{}) } -> std::same_as<bool>;
  // checked, value not computed; whether it had a fraction
  { out.skipped_number(end, bool{}) } -> std::same_as<bool>;
  { out.number_fault(reason, end) } -> std::same_as<bool>;
};

template <bool VALUE, NumberOut O>
bool scan_number(const unsigned char* first, const unsigned char* end, O& out);

// The rare scan again with VALUE, out of line so that it does not weigh on the common path it
// leaves: inlined, it made read_string_at take 6 % more instructions on the 4 MB answer.
template <NumberOut O>
[[gnu::noinline]] bool scan_number_with_value(const unsigned char* first, const unsigned char* end,
                                              O& out) {
  return scan_number<true>(first, end, out);
}

// The number whose `-` or first digit is at `first`, in a text that ends at `end`. The one
// statement of the number grammar: `-`? (`0` | [1-9][0-9]*) (`.` [0-9]+)? ([eE] [+-]? [0-9]+)?
//
// With VALUE, digits go into a 64-bit significand and a decimal exponent: integer digits that
// no longer fit are dropped and count in the exponent, fraction digits that no longer fit are
// dropped; the value is then an unsigned integer, a negative signed integer, or the double of
// scale_by_power_of_ten().
//
// Without VALUE the digits are only passed over, and the number is unread, unless its range
// must be known: with an exponent, or more than RANGE_SAFE_DIGITS integer digits, it is scanned
// again with VALUE (its faults are then the same, or out of range).
//
// Always inlined into the grammar, so that each report is a direct call at its return: a result
// returned as a record and dispatched on afterwards made read_string_at take 4 % more
// instructions on the 0.5 KB answers and 13 % more on the 4 MB one.
template <bool VALUE, NumberOut O>
[[gnu::always_inline]] inline bool scan_number(const unsigned char* const first,
                                               const unsigned char* const end, O& out) {
  using Byte = unsigned char;
  auto fault_at = [&out](const Byte* at, Reason reason) { return out.number_fault(reason, at); };
  auto fault_at_end = [&out, end](Reason reason) { return out.number_fault(reason, end); };
  // Without an exponent and with at most this many integer digits, a number is within range
  // whatever its digits (below 10^300).
  static constexpr std::ptrdiff_t RANGE_SAFE_DIGITS = 300;


  const Byte* p = first;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
    if (p == end) return fault_at_end(Reason::EofWhileParsingValue);
  }
  std::uint64_t significand = 0;
  std::int32_t exponent = 0;
  // Digits taken into the significand so far. Below digits::ALWAYS_FIT of them the next one always
  // fits: those digits need no fit test.
  [[maybe_unused]] std::size_t taken = 0;
  if (*p == '0') {
    ++p;
    taken = 1;
    if (p != end && is_digit(*p)) return fault_at(p, Reason::InvalidNumber);
  } else if (is_digit(*p)) {
    const Byte* const integer_first = p;
    if constexpr (VALUE) {
      const Byte* const fitting_end = static_cast<std::size_t>(end - p) > digits::ALWAYS_FIT
                                          ? p + digits::ALWAYS_FIT
                                          : end;
      // Short integer parts are the most common: their first digits byte by byte, the rest of
      // a longer one eight at a time.
      const Byte* const bytewise_end = fitting_end - p > digits::BYTEWISE_FIRST
                                           ? p + digits::BYTEWISE_FIRST
                                           : fitting_end;
      do {
        significand = significand * 10 + static_cast<unsigned>(*p - '0');
        ++p;
      } while (p != bytewise_end && is_digit(*p));
      if (p == bytewise_end) p = digits::take_digits(p, fitting_end, end, significand);
      taken = static_cast<std::size_t>(p - integer_first);
      bool dropping = false;
      while (p != end && is_digit(*p)) {
        const auto digit = static_cast<unsigned>(*p - '0');
        if (!dropping && digits::fits_one_more(significand, digit)) {
          significand = significand * 10 + digit;
        } else {
          dropping = true;
          if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
        }
        ++p;
      }
    } else {
      p = digits::skip_digits(p + 1, end);
      if (p - integer_first > RANGE_SAFE_DIGITS) return scan_number_with_value(first, end, out);
    }
  } else {
    return fault_at(p, Reason::InvalidNumber);
  }

  [[maybe_unused]] bool integer = true;
  if (p != end && *p == '.') {
    integer = false;
    ++p;
    if (p == end) return fault_at_end(Reason::EofWhileParsingValue);
    if (!is_digit(*p)) return fault_at(p, Reason::InvalidNumber);
    if constexpr (VALUE) {
      // While fewer than digits::ALWAYS_FIT digits are taken, each fraction digit fits and lowers the
      // exponent (from at least 0, by at most 19: no limit is near).
      if (taken < digits::ALWAYS_FIT) {
        const std::size_t room = digits::ALWAYS_FIT - taken;
        const Byte* const fitting_end = static_cast<std::size_t>(end - p) > room ? p + room : end;
        const Byte* const fraction_first = p;
        p = digits::take_digits(p, fitting_end, end, significand);
        exponent -= static_cast<std::int32_t>(p - fraction_first);
        taken += static_cast<std::size_t>(p - fraction_first);
      }
      // The fit test starts afresh: the fraction's first digit may fit where the integer's did
      // not.
      bool dropping = false;
      while (p != end && is_digit(*p)) {
        const auto digit = static_cast<unsigned>(*p - '0');
        if (!dropping && digits::fits_one_more(significand, digit)) {
          significand = significand * 10 + digit;
          if (exponent > std::numeric_limits<std::int32_t>::min()) --exponent;
        } else {
          dropping = true;
        }
        ++p;
      }
    } else {
      p = digits::skip_digits(p + 1, end);
    }
  }

  if (p != end && (*p == 'e' || *p == 'E')) {
    if constexpr (!VALUE) return scan_number_with_value(first, end, out);
    integer = false;
    ++p;
    bool negative_exponent = false;
    if (p != end && (*p == '+' || *p == '-')) {
      negative_exponent = *p == '-';
      ++p;
    }
    if (p == end) return fault_at_end(Reason::EofWhileParsingValue);
    if (!is_digit(*p)) return fault_at(p, Reason::InvalidNumber);
    std::int32_t written = 0;
    do {
      const int digit = *p - '0';
      if (written > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        if (significand != 0 && !negative_exponent) return fault_at(p, Reason::NumberOutOfRange);
        // Zero, or a number too small for any double: the rest of the exponent cannot matter.
        do ++p;
        while (p != end && is_digit(*p));
        return out.double_number(p, negative ? -0.0 : 0.0);
      }
      written = written * 10 + digit;
      ++p;
    } while (p != end && is_digit(*p));
    const std::int64_t sum =
        negative_exponent ? std::int64_t{exponent} - written : std::int64_t{exponent} + written;
    exponent = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  }

  if constexpr (!VALUE) {
    return out.skipped_number(p, !integer);
  } else {
    if (integer && exponent == 0) {
      if (!negative) return out.unsigned_number(p, significand);
      constexpr std::uint64_t MAX_NEGATIVE_MAGNITUDE = std::uint64_t{1} << 63;
      if (significand != 0 && significand <= MAX_NEGATIVE_MAGNITUDE) {
        // Negation modulo 2^64, so that the magnitude 2^63 becomes the least int64 too.
        return out.signed_number(p, static_cast<std::int64_t>(std::uint64_t{0} - significand));
      }
    }
    double magnitude = 0.0;
    if (!scale_by_power_of_ten(significand, exponent, magnitude)) {
      return fault_at(p - 1, Reason::NumberOutOfRange);
    }
    return out.double_number(p, negative ? -magnitude : magnitude);
  }
}

}  // namespace corvane::json::grammar
