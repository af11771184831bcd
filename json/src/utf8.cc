// The UTF-8 kernels and the run-time choice between them.
#include "utf8.h"

#include "corvane/json/utf8.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::json::utf8 {

namespace {

// The length of the well-formed character that starts at `p` (p < end), or 0 when none does.
// The bounds of the second byte rule out overlong forms, surrogates and code points above
// U+10FFFF.
inline std::ptrdiff_t sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = *p;
  if (lead < 0x80) return 1;
  std::ptrdiff_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5-FF where a character starts
  }
  if (end - p < length) return 0;
  if (p[1] < second_low || p[1] > second_high) return 0;
  for (std::ptrdiff_t k = 2; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// A character at a time: its lead and continuation bits tested by one mask on a little-endian
// word where four bytes remain, then its code point's range; byte by byte near the end. ASCII
// between characters is passed over eight bytes at a time, or sixteen with SSE2.
template <bool SSE2>
bool valid_by_character(const unsigned char* p, const unsigned char* end) noexcept {
  while (p != end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
#if defined(__x86_64__)
      if constexpr (SSE2) {
        while (end - p >= 16) {
          const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          const int high = _mm_movemask_epi8(bytes);
          if (high != 0) {
            p += std::countr_zero(static_cast<unsigned>(high));
            break;
          }
          p += 16;
        }
        continue;
      }
#endif
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if ((word & 0x8080808080808080) != 0) break;
        p += 8;
      }
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      if (end - p >= 4) {
        std::uint32_t word;
        std::memcpy(&word, p, sizeof word);
        if ((word & 0xC0E0) == 0x80C0) {  // 110xxxxx 10xxxxxx
          if (lead < 0xC2) return false;     // overlong
          p += 2;
          continue;
        }
        if ((word & 0xC0C0F0) == 0x8080E0) {  // 1110xxxx 10xxxxxx 10xxxxxx
          const std::uint32_t code_point =
              (word & 0x0F) << 12 | (word >> 8 & 0x3F) << 6 | (word >> 16 & 0x3F);
          if (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
          p += 3;
          continue;
        }
        if ((word & 0xC0C0C0F8) == 0x808080F0) {  // 11110xxx and three continuation bytes
          const std::uint32_t code_point = (word & 0x07) << 18 | (word >> 8 & 0x3F) << 12 |
                                           (word >> 16 & 0x3F) << 6 | (word >> 24 & 0x3F);
          if (code_point < 0x10000 || code_point > 0x10FFFF) return false;
          p += 4;
          continue;
        }
        return false;  // a continuation byte or F8-FF where a character starts, or a bad one
      }
    }
    const std::ptrdiff_t length = sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

#if defined(__x86_64__)

// Thirty-two bytes at a time, every byte judged from itself and the three before it through
// three table lookups (the high nibble of the byte before, its low nibble, the high nibble of
// the byte itself), each giving the set of faults that pair of nibbles allows; a fault is real
// when all three allow it. Whether a byte must be the second or third continuation of a three-
// or four-byte character comes from the bytes two and three before it.
namespace fault {
constexpr std::uint8_t TOO_SHORT = 1 << 0;   // a lead followed by ASCII or another lead
constexpr std::uint8_t TOO_LONG = 1 << 1;    // ASCII followed by a continuation
constexpr std::uint8_t OVERLONG_3 = 1 << 2;  // E0 80-9F
constexpr std::uint8_t TOO_LARGE = 1 << 3;   // F4 90-BF, F5-FF with 90-BF
constexpr std::uint8_t SURROGATE = 1 << 4;   // ED A0-BF
constexpr std::uint8_t OVERLONG_2 = 1 << 5;  // C0 or C1 with a continuation
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;  // F5-FF 80-8F
constexpr std::uint8_t OVERLONG_4 = 1 << 6;      // F0 80-8F
constexpr std::uint8_t TWO_CONTS = 1 << 7;  // two continuations in a row (unless required)
constexpr std::uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;
}  // namespace fault

__attribute__((target("avx2"))) inline __m256i table(std::uint8_t t0, std::uint8_t t1,
                                                     std::uint8_t t2, std::uint8_t t3,
                                                     std::uint8_t t4, std::uint8_t t5,
                                                     std::uint8_t t6, std::uint8_t t7,
                                                     std::uint8_t t8, std::uint8_t t9,
                                                     std::uint8_t t10, std::uint8_t t11,
                                                     std::uint8_t t12, std::uint8_t t13,
                                                     std::uint8_t t14, std::uint8_t t15) noexcept {
  auto c = [](std::uint8_t byte) { return static_cast<char>(byte); };
  return _mm256_setr_epi8(c(t0), c(t1), c(t2), c(t3), c(t4), c(t5), c(t6), c(t7), c(t8), c(t9),
                          c(t10), c(t11), c(t12), c(t13), c(t14), c(t15), c(t0), c(t1), c(t2),
                          c(t3), c(t4), c(t5), c(t6), c(t7), c(t8), c(t9), c(t10), c(t11),
                          c(t12), c(t13), c(t14), c(t15));
}

// The bytes of `input` moved up by N places, the last N of `previous` filling the first.
template <int N>
__attribute__((target("avx2"))) inline __m256i before(__m256i input, __m256i previous) noexcept {
  const __m256i joined = _mm256_permute2x128_si256(previous, input, 0x21);
  return _mm256_alignr_epi8(input, joined, 16 - N);
}

struct Avx2Check {
  // All set by the caller, whose code may use AVX2.
  __m256i faults;
  __m256i previous;
  __m256i unfinished;  // a character cut by the previous block's end

  __attribute__((target("avx2"))) void block(__m256i input) noexcept {
    using namespace fault;
    if (_mm256_movemask_epi8(input) == 0) {
      // ASCII: only a character the previous block left open can be wrong here.
      faults = _mm256_or_si256(faults, unfinished);
      unfinished = _mm256_setzero_si256();
      previous = input;
      return;
    }
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    const __m256i prev1 = before<1>(input, previous);
    const __m256i byte_1_high = _mm256_shuffle_epi8(
        table(TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
              TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT,
              TOO_SHORT | OVERLONG_3 | SURROGATE,
              TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4),
        _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibbles));
    const __m256i byte_1_low = _mm256_shuffle_epi8(
        table(CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY,
              CARRY | TOO_LARGE, CARRY | TOO_LARGE | TOO_LARGE_1000,
              CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
              CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
              CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
              CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE,
              CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000),
        _mm256_and_si256(prev1, low_nibbles));
    const __m256i byte_2_high = _mm256_shuffle_epi8(
        table(TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
              TOO_SHORT,
              TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
              TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
              TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
              TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE, TOO_SHORT, TOO_SHORT,
              TOO_SHORT, TOO_SHORT),
        _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibbles));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
    // A byte two after a lead E0-FF, or three after F0-FF, must be a continuation: its high bit
    // set here, where the tables gave TWO_CONTS for it, cancels that fault; set where they did
    // not, it is one.
    const __m256i third = _mm256_subs_epu8(before<2>(input, previous), _mm256_set1_epi8(0x60));
    const __m256i fourth =
        _mm256_subs_epu8(before<3>(input, previous), _mm256_set1_epi8(0x70));
    const __m256i required =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    faults = _mm256_or_si256(faults, _mm256_xor_si256(required, special));
    // The last three bytes: a lead that needs more bytes than the block has left.
    const __m256i last_allowed = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
        static_cast<char>(0xC0 - 1));
    unfinished = _mm256_subs_epu8(input, last_allowed);
    previous = input;
  }
};

#endif

}  // namespace

bool valid_portable(const unsigned char* p, const unsigned char* end) noexcept {
  return valid_by_character<false>(p, end);
}

#if defined(__x86_64__)

bool valid_sse2(const unsigned char* p, const unsigned char* end) noexcept {
  return valid_by_character<true>(p, end);
}

__attribute__((target("avx2"))) bool valid_avx2(const unsigned char* p,
                                                const unsigned char* end) noexcept {
  Avx2Check check;
  check.faults = _mm256_setzero_si256();
  check.previous = _mm256_setzero_si256();
  check.unfinished = _mm256_setzero_si256();
  while (end - p >= 32) {
    check.block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    p += 32;
  }
  // The last bytes padded with NULs, which end any character left open as ASCII would.
  alignas(32) unsigned char last[32] = {};
  if (p != end) std::memcpy(last, p, static_cast<std::size_t>(end - p));  // p may be null
  check.block(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  check.faults = _mm256_or_si256(check.faults, check.unfinished);
  return _mm256_testz_si256(check.faults, check.faults) != 0;
}

bool avx2_supported() noexcept {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

#else

bool avx2_supported() noexcept { return false; }

#endif

Validator validator(Kernel kernel) noexcept {
  switch (kernel) {
    case Kernel::Portable: return &valid_portable;
#if defined(__x86_64__)
    case Kernel::Sse2: return &valid_sse2;
    case Kernel::Avx2: return avx2_supported() ? &valid_avx2 : nullptr;
#else
    case Kernel::Sse2:
    case Kernel::Avx2: return nullptr;
#endif
  }
  return nullptr;  // not reached: every kernel has its case above
}

Kernel fastest_kernel() noexcept {
#if defined(__x86_64__)
  return avx2_supported() ? Kernel::Avx2 : Kernel::Sse2;
#else
  return Kernel::Portable;
#endif
}

bool valid(const unsigned char* p, const unsigned char* end) noexcept {
  static const Validator chosen = validator(fastest_kernel());
  return chosen(p, end);
}

}  // namespace corvane::json::utf8

namespace corvane::json {

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return 0;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  return static_cast<std::size_t>(utf8::sequence_length(begin + at, begin + text.size()));
}

bool is_utf8(std::string_view text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  return utf8::valid(begin, begin + text.size());
}

}  // namespace corvane::json
