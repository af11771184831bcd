// The byte tables of the grammar, and the scan for the bytes that end a string's plain run, by
// which the writer finds the bytes it must escape (the grammar finds them by the structural
// index). Private to the json layer.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define CORVANE_JSON_SSE2 1
#else
#define CORVANE_JSON_SSE2 0
#endif

namespace corvane::json::grammar {

// The bytes that a string takes as they are: all but `"`, `\` and those below 0x20.
inline constexpr std::array<bool, 256> STRING_PLAIN = [] {
  std::array<bool, 256> plain{};
  for (std::size_t byte = 0x20; byte < 0x100; ++byte) plain[byte] = true;
  plain['"'] = false;
  plain['\\'] = false;
  return plain;
}();

// Space, tab, line feed and carriage return.
inline bool is_whitespace(unsigned char byte) noexcept {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

inline bool is_digit(unsigned char byte) noexcept {
  return static_cast<unsigned>(byte - '0') < 10;
}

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

// Whether the four bytes at `p` are hex digits whose first is not `d` or `D`, that is, a `\u`
// escape's code unit that is no surrogate, all four bytes tested at once in one 32-bit word:
// each byte's top bit says "at least this" after an addition that cannot carry into the next
// byte (the bytes' own top bits are set aside first and fail the test). False does not mean a
// fault: the caller reads the digits one by one then.
[[nodiscard]] inline bool four_hex_digits_no_surrogate(const unsigned char* p) noexcept {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    constexpr std::uint32_t TOP = 0x80808080u;
    const std::uint32_t low = word & ~TOP;
    const std::uint32_t lower = low | 0x20202020u;  // 'A'-'F' as 'a'-'f'
    const std::uint32_t digit = (low + 0x50505050u) & ~(low + 0x46464646u);     // '0'-'9'
    const std::uint32_t letter = (lower + 0x1F1F1F1Fu) & ~(lower + 0x19191919u);  // 'a'-'f'
    return ((digit | letter) & ~word & TOP) == TOP && (lower & 0xFFu) != 'd';
  }
}

// What each escape letter after a backslash stands for, or 0 for a letter that starts no
// one-letter escape (`u` included, which the grammar reads apart). A lookup, not a switch: on
// the answers, rich in escapes, the switch's jump was the string scan's most costly step.
inline constexpr std::array<char, 256> ESCAPED = [] {
  std::array<char, 256> escaped{};
  escaped['"'] = '"';
  escaped['\\'] = '\\';
  escaped['/'] = '/';
  escaped['b'] = '\b';
  escaped['f'] = '\f';
  escaped['n'] = '\n';
  escaped['r'] = '\r';
  escaped['t'] = '\t';
  return escaped;
}();

// The first byte in [p, end) that a string does not take as it is (`"`, `\` or a byte below
// 0x20), or `end`. Sixteen bytes at a time with SSE2 (always there on x86-64); elsewhere, and for
// the last bytes, eight at a time where the machine is little-endian: each test of a word flags
// the first matching byte exactly (a borrow can only flag bytes above a true match), so the
// lowest flag is the first byte that ends the run.
//
// With NOTE_HIGH, `*high` is also made nonzero when a byte above 0x7F lies before the stop (and
// never cleared), so that the grammar knows a string of ASCII, which needs no UTF-8 check: two
// more steps per 16 bytes, and a mask of the bytes below the first stop where the run ends.
template <bool NOTE_HIGH = false>
inline const unsigned char* scan_string_plain(const unsigned char* p, const unsigned char* end,
                                              std::uint64_t* high = nullptr) noexcept {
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
    const auto high_mask = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (stop_mask != 0) {
      // Below the first stop, and at the later stops, which are no bytes above 0x7F.
      if constexpr (NOTE_HIGH) *high |= high_mask & (stop_mask - 1);
      return p + std::countr_zero(stop_mask);
    }
    if constexpr (NOTE_HIGH) *high |= high_mask;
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
      // The high bits of the bytes before the first flag (all of them when there is none).
      if constexpr (NOTE_HIGH) *high |= word & HIGH_BITS & ((flags & (0 - flags)) - 1);
      if (flags != 0) return p + std::countr_zero(flags) / 8;
      p += 8;
    }
  }
  while (p != end && STRING_PLAIN[*p]) {
    if constexpr (NOTE_HIGH) *high |= *p & 0x80U;
    ++p;
  }
  return p;
}

#if CORVANE_JSON_SSE2
// The 64 bytes from `p` on as two masks, a bit for each byte: `stops` for the bytes that end a
// string's plain run (`"`, `\` and those below 0x20), `high` for the bytes above 0x7F.
inline void string_stops_64(const unsigned char* p, std::uint64_t& stops,
                            std::uint64_t& high) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  stops = 0;
  high = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control));
    stops |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(stop))} << (16 * part);
    high |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(bytes))} << (16 * part);
  }
}
#endif

// The closing quote of a string whose content starts at `content`, when that content is
// printable ASCII without escapes and the quote lies among the 16 bytes from `content` on; else
// null (the string is then read in full by the grammar). Such a string needs no UTF-8 check and
// no decoding, and the grammar takes it without calling out: on the compact answers most keys
// and short values are of this kind. One 16-byte load with SSE2, so only where 16 bytes remain;
// elsewhere always null.
inline const unsigned char* short_ascii_string_end(const unsigned char* content,
                                                   const unsigned char* end) noexcept {
#if CORVANE_JSON_SSE2
  if (end - content < 16) return nullptr;
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(content));
  const auto quotes =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))));
  // As signed bytes, those below 0x20 and those above 0x7F are both less than 0x20.
  const auto others = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')))));
  if (quotes == 0 || (others & (quotes - 1) & ~quotes) != 0) return nullptr;
  return content + std::countr_zero(quotes);
#else
  (void)content;
  (void)end;
  return nullptr;
#endif
}

}  // namespace corvane::json::grammar
