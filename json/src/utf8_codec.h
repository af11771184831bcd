// UTF-8 as RFC 3629 defines it (no overlong form, no encoded surrogate, nothing above U+10FFFF,
// no truncated sequence): the rule for one character, its encoding, and the kernels that check
// whole spans. Private to the json layer; corvane/json/utf8.h is the public face of the rule.
//
// The kernels give the same answer for every input: the portable one (a whole character at a
// time from one word), one that passes over ASCII sixteen bytes at a time with SSE2, and one that
// checks thirty-two bytes at a time with AVX2 (chosen at run time, on CPUs that have it). They
// only say whether a span is well-formed; where a fault lies is for the caller to find.
#pragma once

#include <cstdint>
#include <string>

#include "corvane/json/utf8.h"

namespace corvane::json::utf8 {

// The well-formed character that starts at `p` (p < end), or a length of 0 when none does: the
// one statement of the sequence rule, which the kernels are tested against.
[[nodiscard]] Utf8Character decode(const unsigned char* p, const unsigned char* end) noexcept;

// Appends the UTF-8 form of `code_point` (at most U+10FFFF, not a surrogate).
inline void append(std::string& out, std::uint32_t code_point) {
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

using Validator = bool (*)(const unsigned char* p, const unsigned char* end) noexcept;

enum class Kernel : std::uint8_t { Portable, Sse2, Avx2 };

// Whether [p, end) is well-formed UTF-8, by each kernel. valid_sse2 and valid_avx2 exist only
// where the target is x86-64; valid_avx2 may be called only where avx2_supported() is true.
bool valid_portable(const unsigned char* p, const unsigned char* end) noexcept;
#if defined(__x86_64__)
bool valid_sse2(const unsigned char* p, const unsigned char* end) noexcept;
bool valid_avx2(const unsigned char* p, const unsigned char* end) noexcept;
#endif

// Whether this CPU runs AVX2 code (false wherever the target is not x86-64).
bool avx2_supported() noexcept;

// The kernel `kernel`, or null when this build or this CPU cannot run it.
Validator validator(Kernel kernel) noexcept;

// The fastest kernel this CPU runs, chosen once.
Kernel fastest_kernel() noexcept;

// Whether [p, end) is well-formed UTF-8, by the fastest kernel.
bool valid(const unsigned char* p, const unsigned char* end) noexcept;

}  // namespace corvane::json::utf8
