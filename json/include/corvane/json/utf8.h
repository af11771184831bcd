// Well-formed UTF-8 as RFC 3629 defines it (no overlong form, no encoded surrogate, nothing
// above U+10FFFF, no truncated sequence), by the same routines the reader checks strings with.
#pragma once

#include "corvane/standard.h"

#include <cstddef>
#include <string_view>

namespace corvane::json {

// One character of UTF-8 text: its code point and its length in bytes (1 to 4), or a length of
// 0 where no well-formed character starts.
struct Utf8Character {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The well-formed character that starts at `text[at]`, or a length of 0 when none does there
// (or `at` is past the end): a stray continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF or a sequence cut off by the end of `text`.
[[nodiscard]] Utf8Character utf8_character_at(std::string_view text, std::size_t at) noexcept;

// The length (1 to 4) of the well-formed character that starts at `text[at]`, or 0 when none
// does there (or `at` is past the end).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// Whether all of `text` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

}  // namespace corvane::json
