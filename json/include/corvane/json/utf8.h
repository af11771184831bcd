// Well-formed UTF-8 as RFC 3629 defines it (no overlong form, no encoded surrogate, nothing
// above U+10FFFF, no truncated sequence), by the same routines the reader checks strings with.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::json {

// The length (1 to 4) of the well-formed character that starts at `text[at]`, or 0 when none
// does there (or `at` is past the end).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// Whether all of `text` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

}  // namespace corvane::json
