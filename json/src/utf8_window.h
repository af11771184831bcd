// The UTF-8 checked window: how the grammar knows that a string's content is well-formed UTF-8
// without a check of its own for each string. Private to the json layer.
#pragma once

#include <cstddef>

#include "utf8_codec.h"

namespace corvane::json::grammar {

// The part of one text known to be well-formed UTF-8, moved on a block at a time ahead of the
// strings that need it. The grammar asks at each string's closing quote.
// - The window ends at checked_end, and is well-formed from where the string that last moved it
//   starts (just after its opening quote, an ASCII byte) up to there: a string's content that
//   ends at or before checked_end, between two quotes, is whole characters of it and needs no
//   check of its own.
// - checked_end never lies inside a character of well-formed text: the window ends before a
//   byte that is not 10xxxxxx (or at the end of the text).
// - A string that ends past the window moves it on: from checked_end (or from the string's
//   start, when that lies further on) over BLOCK bytes, and at least up to its closing quote.
//   The bytes passed over in between lie outside strings, where a byte above 0x7F is an error
//   of the grammar, or in strings the grammar found to be ASCII and took without asking the
//   window (TextReader::string_here, and string() when its scan met no byte above 0x7F), so no
//   string byte goes unchecked.
// - After a block fails, the window stays where it is, and each later string that ends past it
//   is checked alone with exact_check(), so that the fault is found in the string that holds it
//   and the error's position is the same as if every string were checked alone.
// - Each byte goes through a block check at most once, and through its own string's check at
//   most once.
class Utf8Window {
 public:
  using Byte = unsigned char;

  // How many bytes a block check takes at once: small enough that the grammar finds them still
  // in the cache (a fraction of L2), large enough that the kernel's start-up costs nothing.
  // After a change rerun job/answer_* and parse/answer_*; the reader's tests around block ends
  // (ParseJson.MalformedUtf8*, ReadStringAt.ChecksLongTextsAsParseJsonDoes) pin the behaviour.
  static constexpr std::size_t BLOCK = 32 * 1024;

  Utf8Window(const Byte* begin, const Byte* end) noexcept : end_(end), checked_end_(begin) {}

  // Whether the window already holds the byte at `p`.
  [[nodiscard]] bool reaches_past(const Byte* p) const noexcept { return p < checked_end_; }

  // Whether the content [first, last) of a string, whose closing quote is at `last`, is
  // well-formed UTF-8. Escapes are ASCII, so the decoded content is well-formed exactly when
  // the raw content is.
  [[nodiscard]] bool well_formed(const Byte* first, const Byte* last) noexcept {
    return last <= checked_end_ || check_past_window(first, last);
  }

 private:
  bool check_past_window(const Byte* first, const Byte* last) noexcept {
    if (!block_failed_) {
      const Byte* const from = first >= checked_end_ ? first : checked_end_;
      const std::size_t left = static_cast<std::size_t>(end_ - from);
      const Byte* to = left > BLOCK ? from + BLOCK : end_;
      if (to < last) to = last;
      // Back to a byte that is not 10xxxxxx, at most three bytes, and no further than the
      // closing quote.
      for (int k = 0; k < 3 && to != end_ && to > last && (*to & 0xC0) == 0x80; ++k) --to;
      if (utf8::valid(from, to)) {
        checked_end_ = to;
        return true;
      }
      block_failed_ = true;
    }
    return exact_check(first, last);
  }

  // The check of one string once a block has failed. Any kernel gives the same answer; this
  // runs only in a text that is about to fail, on strings that are mostly short, where the
  // SSE2 kernel (on every x86-64 CPU) needs no dispatch and no padded copy of a last partial
  // 32-byte block, which the AVX2 one makes.
  static bool exact_check(const Byte* p, const Byte* end) noexcept {
#if defined(__x86_64__)
    return utf8::valid_sse2(p, end);
#else
    return utf8::valid_portable(p, end);
#endif
  }

  const Byte* const end_;
  const Byte* checked_end_;
  bool block_failed_ = false;
};

}  // namespace corvane::json::grammar
