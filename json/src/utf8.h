// UTF-8 validation as RFC 3629 defines it: no overlong form, no encoded surrogate, nothing above
// U+10FFFF, no truncated sequence. Private to the json layer.
//
// Several kernels give the same answer for every input: the portable one (a whole character at
// a time from one word), one that passes over ASCII sixteen bytes at a time with SSE2, and one
// that checks thirty-two bytes at a time with AVX2 (chosen at run time, on CPUs that have it).
// They only say whether a span is valid; where an invalid character lies is for the caller to
// find, with the portable kernel on the span it reports on.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::json::utf8 {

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
