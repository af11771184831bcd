// The UTF-8 character rule, the kernels and the run-time choice between them.
#include "utf8_codec.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::json::utf8 {

Utf8Character decode(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = *p;
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  // The bounds of the second byte rule out overlong forms, surrogates and code points above
  // U+10FFFF; every later byte is 10xxxxxx.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0FU;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07U;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {};  // a continuation byte, C0, C1 or F5-FF where a character starts
  }
  if (static_cast<std::size_t>(end - p) < length) return {};
  if (p[1] < second_low || p[1] > second_high) return {};
  code_point = code_point << 6 | (p[1] & 0x3FU);
  for (std::size_t k = 2; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return {};
    code_point = code_point << 6 | (p[k] & 0x3FU);
  }
  return {code_point, length};
}

namespace {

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
    const std::size_t length = decode(p, end).length;
    if (length == 0) return false;
    p += length;
  }
  return true;
}

#if defined(__x86_64__)

// Thirty-two bytes at a time by the lookup-table method of J. Keiser and D. Lemire, "Validating
// UTF-8 in less than one instruction per byte", Software: Practice and Experience, 2021.
//
// Every fault of UTF-8 shows in a pair of bytes: the byte before and the byte itself. Three
// tables of sixteen entries, looked up by the byte before's high nibble, its low nibble and the
// byte's own high nibble, each give the set of faults (one bit each, below) that its nibble is
// part of; a fault is present where all three lookups agree on it, so one AND of the three
// lookups finds every pair fault at once. The one fault a pair cannot show is a missing or
// surplus third or fourth byte: a byte that is two after a lead E0-FF or three after a lead
// F0-FF must be a continuation, which the tables report as TWO_CONTINUATIONS, and the check of
// the bytes two and three before cancels exactly those.
namespace fault {
constexpr std::uint8_t TOO_SHORT = 1 << 0;  // 11______ then 0_______ or 11______: a lead cut short
constexpr std::uint8_t TOO_LONG = 1 << 1;   // 0_______ then 10______: a continuation after ASCII
constexpr std::uint8_t OVERLONG_3 = 1 << 2;  // 11100000 100_____: three bytes for below U+0800
constexpr std::uint8_t TOO_LARGE = 1 << 3;   // F4-FF then 1001____ or 101_____: above U+10FFFF
constexpr std::uint8_t SURROGATE = 1 << 4;   // 11101101 101_____: U+D800-DFFF
constexpr std::uint8_t OVERLONG_2 = 1 << 5;  // 1100000_ 10______: two bytes for below U+0080
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;  // F5-FF then 1000____: above U+10FFFF
constexpr std::uint8_t OVERLONG_4 = 1 << 6;  // 11110000 1000____: four bytes for below U+10000
                                             // (TOO_LARGE_1000's bit: the lead's low nibble,
                                             // 0000 or 0101 and above, tells the two apart)
constexpr std::uint8_t TWO_CONTINUATIONS = 1 << 7;  // 10______ 10______: unless the lead asks
                                                    // for a third or fourth byte
// The faults whose low nibble of the byte before can be anything.
constexpr std::uint8_t ANY_LOW = TOO_SHORT | TOO_LONG | TWO_CONTINUATIONS;
}  // namespace fault

using NibbleTable = std::array<std::uint8_t, 16>;

// By the high nibble of the byte before.
constexpr NibbleTable BEFORE_HIGH = {
    fault::TOO_LONG,           // 0000____ ASCII
    fault::TOO_LONG,           // 0001____
    fault::TOO_LONG,           // 0010____
    fault::TOO_LONG,           // 0011____
    fault::TOO_LONG,           // 0100____
    fault::TOO_LONG,           // 0101____
    fault::TOO_LONG,           // 0110____
    fault::TOO_LONG,           // 0111____
    fault::TWO_CONTINUATIONS,  // 1000____ continuation
    fault::TWO_CONTINUATIONS,  // 1001____
    fault::TWO_CONTINUATIONS,  // 1010____
    fault::TWO_CONTINUATIONS,  // 1011____
    fault::TOO_SHORT | fault::OVERLONG_2,                     // 1100____ two-byte lead
    fault::TOO_SHORT,                                         // 1101____ two-byte lead
    fault::TOO_SHORT | fault::OVERLONG_3 | fault::SURROGATE,  // 1110____ three-byte lead
    fault::TOO_SHORT | fault::TOO_LARGE | fault::TOO_LARGE_1000 |
        fault::OVERLONG_4,  // 1111____ four-byte lead (or F8-FF)
};

// By the low nibble of the byte before.
constexpr NibbleTable BEFORE_LOW = {
    fault::ANY_LOW | fault::OVERLONG_3 | fault::OVERLONG_2 | fault::OVERLONG_4,  // ____0000 C0 E0 F0
    fault::ANY_LOW | fault::OVERLONG_2,                                          // ____0001 C1
    fault::ANY_LOW,                                                              // ____0010
    fault::ANY_LOW,                                                              // ____0011
    fault::ANY_LOW | fault::TOO_LARGE,                                           // ____0100 F4
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000,                   // ____0101 F5
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000,                   // ____0110 F6
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000,                   // ____0111 F7
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000,                   // ____1000 F8
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000,                   // ____1001 F9
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000,                   // ____1010 FA
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000,                   // ____1011 FB
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000,                   // ____1100 FC
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000 | fault::SURROGATE,  // ____1101 ED FD
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000,                   // ____1110 FE
    fault::ANY_LOW | fault::TOO_LARGE | fault::TOO_LARGE_1000,                   // ____1111 FF
};

// By the high nibble of the byte itself.
constexpr NibbleTable THIS_HIGH = {
    fault::TOO_SHORT,  // 0000____ ASCII
    fault::TOO_SHORT,  // 0001____
    fault::TOO_SHORT,  // 0010____
    fault::TOO_SHORT,  // 0011____
    fault::TOO_SHORT,  // 0100____
    fault::TOO_SHORT,  // 0101____
    fault::TOO_SHORT,  // 0110____
    fault::TOO_SHORT,  // 0111____
    fault::TOO_LONG | fault::OVERLONG_2 | fault::TWO_CONTINUATIONS | fault::OVERLONG_3 |
        fault::TOO_LARGE_1000 | fault::OVERLONG_4,  // 1000____ continuation 80-8F
    fault::TOO_LONG | fault::OVERLONG_2 | fault::TWO_CONTINUATIONS | fault::OVERLONG_3 |
        fault::TOO_LARGE,  // 1001____ continuation 90-9F
    fault::TOO_LONG | fault::OVERLONG_2 | fault::TWO_CONTINUATIONS | fault::SURROGATE |
        fault::TOO_LARGE,  // 1010____ continuation A0-AF
    fault::TOO_LONG | fault::OVERLONG_2 | fault::TWO_CONTINUATIONS | fault::SURROGATE |
        fault::TOO_LARGE,  // 1011____ continuation B0-BF
    fault::TOO_SHORT,      // 1100____ lead
    fault::TOO_SHORT,      // 1101____ lead
    fault::TOO_SHORT,      // 1110____ lead
    fault::TOO_SHORT,      // 1111____ lead
};

// A table in both 16-byte lanes, as the byte shuffle looks up each lane on its own.
__attribute__((target("avx2"))) inline __m256i lanes(const NibbleTable& t) noexcept {
  auto c = [&t](std::size_t i) { return static_cast<char>(t[i]); };
  return _mm256_setr_epi8(c(0), c(1), c(2), c(3), c(4), c(5), c(6), c(7), c(8), c(9), c(10),
                          c(11), c(12), c(13), c(14), c(15), c(0), c(1), c(2), c(3), c(4), c(5),
                          c(6), c(7), c(8), c(9), c(10), c(11), c(12), c(13), c(14), c(15));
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
    if (_mm256_movemask_epi8(input) == 0) return ascii(input);
    mixed(input);
  }

  // A block of ASCII: only a character the previous block left open can be wrong here.
  __attribute__((target("avx2"))) void ascii(__m256i input) noexcept {
    faults = _mm256_or_si256(faults, unfinished);
    unfinished = _mm256_setzero_si256();
    previous = input;
  }

  // Any block, by the tables.
  __attribute__((target("avx2"))) void mixed(__m256i input) noexcept {
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    const __m256i prev1 = before<1>(input, previous);
    const __m256i before_high = _mm256_shuffle_epi8(
        lanes(BEFORE_HIGH), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibbles));
    const __m256i before_low =
        _mm256_shuffle_epi8(lanes(BEFORE_LOW), _mm256_and_si256(prev1, low_nibbles));
    const __m256i this_high = _mm256_shuffle_epi8(
        lanes(THIS_HIGH), _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibbles));
    const __m256i pair_faults =
        _mm256_and_si256(_mm256_and_si256(before_high, before_low), this_high);
    // A byte two after a lead E0-FF, or three after F0-FF, must be a continuation: the high bit
    // set here cancels the TWO_CONTINUATIONS the tables gave it, and where the tables gave none
    // (the byte is no continuation) it is a fault of its own.
    const __m256i third = _mm256_subs_epu8(before<2>(input, previous), _mm256_set1_epi8(0x60));
    const __m256i fourth =
        _mm256_subs_epu8(before<3>(input, previous), _mm256_set1_epi8(0x70));
    const __m256i required =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    faults = _mm256_or_si256(faults, _mm256_xor_si256(required, pair_faults));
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
  // ASCII is asked of 64 bytes at a time, not 32: in text where runs of ASCII and of other
  // bytes alternate, the question's answer is what the CPU cannot guess, and asked half as
  // often it costs half the mispredictions. Beside the question per 32 bytes (read_string_at,
  // one run, both built the same way): answer_64k 0.99 of the time, answer_4m 0.95; per 128
  // bytes 1.02 and 0.94; never asked, 1.11 and 0.95.
  while (end - p >= 64) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(first, second)) == 0) {
      check.ascii(second);
    } else {
      check.mixed(first);
      check.mixed(second);
    }
    p += 64;
  }
  if (end - p >= 32) {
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
