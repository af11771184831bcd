// The structural index: which bytes of a text the grammar has to look at, found 64 bytes at a
// time with SIMD ahead of the grammar, so that it passes over whitespace and the plain bytes of
// strings without looking at them. Private to the json layer.
//
// The method is that of G. Langdale and D. Lemire, "Parsing Gigabytes of JSON per Second", The
// VLDB Journal, 2019: classify each 64-byte block into bit masks (quotes, backslashes, ...),
// mark the bytes that backslashes escape, and find the bytes inside strings without branches as
// the prefix XOR of the unescaped quotes (a carry-less multiplication by all ones). Where that
// paper's first stage lists the structural characters for a second stage to walk, ours keeps a
// bit for every byte the grammar of this reader would stop at, so that the grammar, byte-exact,
// still reads every token itself and only asks the index where the next one starts.
//
// A token byte is:
// - outside strings, every byte that is not whitespace (space, tab, line feed, carriage
//   return), the opening and closing quotes of strings included;
// - inside a string (after its opening quote, before its closing one), every backslash and
//   every byte below 0x20.
// A quote is a string's opening or closing one when an even number of backslashes (none
// included) stands right before it; the bytes between an opening quote and the next such quote
// are inside the string. So, for a text that is valid up to the point the grammar has reached,
// the index and the grammar agree on where strings lie, and the next token byte at or after a
// position is:
// - in whitespace outside strings, the next byte that is not whitespace;
// - inside a string, the first `"`, `\` or byte below 0x20 at or after it, which is what the
//   grammar's scan of a string's plain bytes stops at.
// In a text that is not valid the index may be wrong after the first fault, but the grammar
// stops there: it asks the index only about positions before it.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::json::structural {

using Byte = unsigned char;

inline constexpr std::size_t BLOCK = 64;

// What one block passes on to the next.
struct Carry {
  std::uint64_t in_string = 0;  // all ones when the previous block ended inside a string
  std::uint64_t escaped = 0;    // 1 when the next block's first byte is escaped
};

// The byte classes of one block, bit i for byte i, as a kernel finds them.
struct BlockClasses {
  std::uint64_t quotes;          // `"`
  std::uint64_t backslashes;     // `\`
  std::uint64_t string_stops;    // `\` and the bytes below 0x20
  std::uint64_t not_whitespace;  // all but space, tab, line feed and carriage return
};

// The bytes that a backslash escapes: the byte after each run of backslashes of odd length
// (`\\` escapes nothing after it, `\\\` the byte after it). Without branches, in the manner
// of Langdale and Lemire: adding a run's first bit to the backslashes carries through the run
// and sets the bit just after it, whose position differs in parity from the run's start exactly
// when the run's length is odd. Runs that start on even and on odd bits are added apart, each
// keeping the ends of opposite parity. `escaped_first` says that the first byte is escaped (it
// then starts no run even if it is a backslash); `carry` is set to whether the next block's
// first byte is.
inline std::uint64_t escaped_bytes(std::uint64_t backslashes, bool escaped_first,
                                   bool& carry) noexcept {
  constexpr std::uint64_t EVEN = 0x5555555555555555;
  if (escaped_first) backslashes &= ~std::uint64_t{1};
  const std::uint64_t starts = backslashes & ~(backslashes << 1);
  const std::uint64_t from_even = backslashes + (starts & EVEN);
  std::uint64_t from_odd = 0;
  // A run up to the last byte that starts on an odd bit has odd length: it escapes the next
  // block's first byte. (One from an even bit has even length, and its carry is dropped.)
  carry = __builtin_add_overflow(backslashes, starts & ~EVEN, &from_odd);
  return (((from_even & ~EVEN) | (from_odd & EVEN)) & ~backslashes) |
         std::uint64_t{escaped_first};
}

// The escaped bytes of a block given the previous block's carry, computed for both values of the
// carry and then chosen: the choice is all that waits on the previous block, so that blocks
// overlap instead of queueing behind a chain of six dependent steps each.
inline std::uint64_t escaped_bytes(std::uint64_t backslashes, std::uint64_t& carry) noexcept {
  bool carry_if_plain = false;
  bool carry_if_escaped = false;
  const std::uint64_t if_plain = escaped_bytes(backslashes, false, carry_if_plain);
  const std::uint64_t if_escaped = escaped_bytes(backslashes, true, carry_if_escaped);
  const bool escaped_first = carry != 0;
  carry = escaped_first ? carry_if_escaped : carry_if_plain;
  return escaped_first ? if_escaped : if_plain;
}

// Bit i set when an odd number of bits 0..i of `bits` are set: the bytes from an opening quote
// up to (not including) its closing one. By shifts; kernels with carry-less multiplication use
// that instead (multiplying by all ones sums, without carries, every shift of the bits).
struct PrefixXorByShifts {
  std::uint64_t operator()(std::uint64_t bits) const noexcept {
    bits ^= bits << 1;
    bits ^= bits << 2;
    bits ^= bits << 4;
    bits ^= bits << 8;
    bits ^= bits << 16;
    bits ^= bits << 32;
    return bits;
  }
};

// The token mask of one block from its classes; the one statement of what a token byte is,
// which every kernel calls.
template <typename PrefixXor>
[[gnu::always_inline]] inline std::uint64_t tokens_of(const BlockClasses& classes, Carry& carry,
                                                      PrefixXor prefix_xor) noexcept {
  const std::uint64_t escaped = escaped_bytes(classes.backslashes, carry.escaped);
  const std::uint64_t quotes = classes.quotes & ~escaped;
  const std::uint64_t in_string = prefix_xor(quotes) ^ carry.in_string;
  carry.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
  const std::uint64_t inside = in_string & ~quotes;  // after the opening quote, before the close
  return (inside & classes.string_stops) | (~inside & classes.not_whitespace);
}

// A kernel: the token masks of `count` whole blocks from `blocks` on, into `tokens`.
using Classifier = void (*)(const Byte* blocks, std::size_t count, Carry& carry,
                            std::uint64_t* tokens) noexcept;

enum class Kernel : std::uint8_t { Portable, Sse2, Avx2, Avx512 };

// The kernel `kernel`, or null when this build or this CPU cannot run it. The portable one, a
// byte at a time, is the reference that the others are tested against.
[[nodiscard]] Classifier classifier(Kernel kernel) noexcept;

// The fastest kernel this CPU runs, chosen once.
[[nodiscard]] Kernel fastest_kernel() noexcept;
[[nodiscard]] Classifier fastest() noexcept;

// When a read uses the index. The readers use AtWhitespace: the answers a gateway reads are
// mostly written without whitespace, and their strings are short and rich in escapes, so that
// there the kernel costs more than it saves, at every size; where whitespace lies between the
// tokens the index saves more than it costs, from the smallest texts on. Instructions per byte of
// read_string_at (cachegrind, AVX2 kernel), by the index from the start ÷ without it:
//   the bench's compact answers: 0.5 KB 11.13 / 10.03, 4 KB 6.53 / 6.01, 64 KB 7.86 / 7.22;
//   the same answers indented by two spaces: 1 KB 6.89 / 7.16, 4 KB 4.94 / 5.14,
//   64 KB 5.61 / 7.84.
// Rerun read/*, job/answer_* and scale/* after a change; the fuzzer structural_index holds every
// choice against the others.
enum class Indexing : std::uint8_t {
  Never,         // byte by byte
  FromStart,     // the index from the first byte (the tests' and fuzzers' way to reach it always)
  AtWhitespace,  // byte by byte until the first run of two whitespace bytes, the index after it
};

// The index over one text, made a chunk of blocks at a time as the grammar moves on, so that it
// needs no allocation and its masks are still in the cache when the grammar reads them.
class StructuralIndex {
 public:
  // Blocks classified at once: 4 KB of text, 512 bytes of masks. Enough that the kernel's call
  // and its start cost nothing per block, few enough that the text is still in L1 when the
  // grammar reads it. Rerun parse/answer_* and job/answer_* after a change; the index tests and
  // the structural index fuzzer cross chunk ends.
  static constexpr std::size_t CHUNK_BLOCKS = 64;

  StructuralIndex(const Byte* begin, const Byte* end, Classifier classify) noexcept
      : end_(end), chunk_(begin), classify_(classify) {}

  // The first token byte at or after `p`, or the end of the text when none is left. Each call's
  // `p` is at or after the previous call's answer.
  [[nodiscard]] const Byte* next(const Byte* p) noexcept {
    assert(p >= chunk_);
    const auto offset = static_cast<std::size_t>(p - chunk_);
    if (offset < blocks_ * BLOCK) [[likely]] {
      if (const Byte* found = in_chunk(offset)) return found;
    }
    return next_in_later_chunk(p);
  }

 private:
  // The first token byte at or after `offset` in this chunk's blocks, or null.
  [[nodiscard]] const Byte* in_chunk(std::size_t offset) const noexcept {
    std::size_t block = offset / BLOCK;
    std::uint64_t mask = tokens_[block] & (~std::uint64_t{0} << (offset % BLOCK));
    while (mask == 0) {
      if (++block == blocks_) return nullptr;
      mask = tokens_[block];
    }
    return chunk_ + block * BLOCK + std::countr_zero(mask);
  }

  // Classifies the chunks after this one until one holds a token at or after `p`.
  [[gnu::noinline]] const Byte* next_in_later_chunk(const Byte* p) noexcept {
    for (;;) {
      const Byte* const after = chunk_ + blocks_ * BLOCK;
      if (after >= end_) return end_;
      classify_chunk(after);
      if (p < after) p = after;
      const auto offset = static_cast<std::size_t>(p - chunk_);
      if (offset >= blocks_ * BLOCK) continue;
      if (const Byte* found = in_chunk(offset)) return found;
    }
  }

  // The masks of the chunk that starts at `first`. A last part of a block is classified from a
  // copy padded with spaces, which are no token inside or outside a string.
  void classify_chunk(const Byte* first) noexcept {
    chunk_ = first;
    const auto left = static_cast<std::size_t>(end_ - first);
    const std::size_t whole = left / BLOCK < CHUNK_BLOCKS ? left / BLOCK : CHUNK_BLOCKS;
    classify_(first, whole, carry_, tokens_);
    blocks_ = whole;
    if (whole < CHUNK_BLOCKS && left % BLOCK != 0) {
      Byte last[BLOCK];
      std::memset(last, ' ', sizeof last);
      std::memcpy(last, first + whole * BLOCK, left % BLOCK);
      classify_(last, 1, carry_, tokens_ + whole);
      ++blocks_;
    }
  }

  const Byte* const end_;
  const Byte* chunk_;       // where the blocks of tokens_ start
  std::size_t blocks_ = 0;  // how many of tokens_ hold masks
  Classifier classify_;
  Carry carry_;
  std::uint64_t tokens_[CHUNK_BLOCKS];
};

}  // namespace corvane::json::structural
