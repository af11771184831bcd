// The structural index's kernels and the run-time choice between them. Each kernel only finds
// the byte classes of a block (BlockClasses); tokens_of() in the header turns them into the
// block's token mask, the same code for all, so that the kernels can differ in nothing else.
#include "structural_index.h"

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::json::structural {

namespace {

// Byte classes for the portable kernel, as bits.
constexpr std::uint8_t QUOTE = 1;
constexpr std::uint8_t BACKSLASH = 2;
constexpr std::uint8_t STRING_STOP = 4;
constexpr std::uint8_t NOT_WHITESPACE = 8;
constexpr std::array<std::uint8_t, 256> CLASSES = [] {
  std::array<std::uint8_t, 256> classes{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    const bool whitespace = byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
    std::uint8_t bits = whitespace ? 0 : NOT_WHITESPACE;
    if (byte < 0x20) bits |= STRING_STOP;
    if (byte == '"') bits |= QUOTE;
    if (byte == '\\') bits |= BACKSLASH | STRING_STOP;
    classes[byte] = bits;
  }
  return classes;
}();

// A byte at a time, by the table: the reference.
void classify_portable(const Byte* blocks, std::size_t count, Carry& carried,
                       std::uint64_t* tokens) noexcept {
  Carry carry = carried;  // a copy, which the stores of the masks cannot alias
  for (std::size_t k = 0; k < count; ++k, blocks += BLOCK) {
    BlockClasses classes{0, 0, 0, 0};
    for (std::size_t i = 0; i < BLOCK; ++i) {
      const std::uint8_t bits = CLASSES[blocks[i]];
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((bits & QUOTE) != 0) classes.quotes |= bit;
      if ((bits & BACKSLASH) != 0) classes.backslashes |= bit;
      if ((bits & STRING_STOP) != 0) classes.string_stops |= bit;
      if ((bits & NOT_WHITESPACE) != 0) classes.not_whitespace |= bit;
    }
    tokens[k] = tokens_of(classes, carry, PrefixXorByShifts{});
  }
  carried = carry;
}

#if defined(__x86_64__)

// Sixteen bytes at a time with SSE2, on every x86-64 CPU; the prefix XOR by shifts, as
// carry-less multiplication is not part of that baseline.
void classify_sse2(const Byte* blocks, std::size_t count, Carry& carried,
                   std::uint64_t* tokens) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  Carry carry = carried;  // a copy, which the stores of the masks cannot alias
  for (std::size_t k = 0; k < count; ++k, blocks += BLOCK) {
    BlockClasses classes{0, 0, 0, 0};
    std::uint64_t whitespace = 0;
    for (int part = 0; part < 4; ++part) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * part));
      auto mask = [part](__m128i matches) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(matches)))
               << (16 * part);
      };
      const __m128i backslashes = _mm_cmpeq_epi8(bytes, backslash);
      // A byte is at most 0x1F exactly when the unsigned maximum of it and 0x1F is 0x1F.
      const __m128i controls = _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
      classes.quotes |= mask(_mm_cmpeq_epi8(bytes, quote));
      classes.backslashes |= mask(backslashes);
      classes.string_stops |= mask(_mm_or_si128(backslashes, controls));
      whitespace |= mask(_mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, tab)),
          _mm_or_si128(_mm_cmpeq_epi8(bytes, line_feed), _mm_cmpeq_epi8(bytes, carriage_return))));
    }
    classes.not_whitespace = ~whitespace;
    tokens[k] = tokens_of(classes, carry, PrefixXorByShifts{});
  }
  carried = carry;
}

// The prefix XOR as one carry-less multiplication by all ones.
struct PrefixXorByClmul {
  __attribute__((target("pclmul"))) std::uint64_t operator()(std::uint64_t bits) const noexcept {
    const __m128i product = _mm_clmulepi64_si128(
        _mm_set_epi64x(0, static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }
};

// The whitespace bytes by their low nibble: a byte is whitespace exactly when the entry of its
// low nibble is the byte itself (space 0x20, tab 0x09, line feed 0x0A, carriage return 0x0D; the
// other entries are 0, which no byte of their nibble is). A byte shuffle looks the entries up,
// and gives 0 for a byte whose high bit is set, which is no whitespace either.
constexpr std::array<char, 16> WHITESPACE_BY_LOW_NIBBLE = {' ', 0, 0,    0, 0, 0,    0, 0,
                                                           0,   '\t', '\n', 0, 0, '\r', 0, 0};

// The same in each of four 16-byte lanes, as the byte shuffles look up each lane on its own.
constexpr std::array<char, 64> WHITESPACE_IN_EACH_LANE = [] {
  std::array<char, 64> lanes{};
  for (std::size_t i = 0; i < lanes.size(); ++i) lanes[i] = WHITESPACE_BY_LOW_NIBBLE[i % 16];
  return lanes;
}();

// Thirty-two bytes at a time with AVX2, the whitespace by one shuffle. (A lambda would not
// inherit the target, hence the helpers.)
#define CORVANE_AVX2 __attribute__((target("avx2,pclmul"), always_inline)) inline
CORVANE_AVX2 std::uint64_t mask_avx2(__m256i low, __m256i high) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(low))) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}
CORVANE_AVX2 __m256i string_stops_avx2(__m256i bytes) noexcept {
  const __m256i last_control = _mm256_set1_epi8(0x1F);
  return _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')),
                         _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, last_control), last_control));
}
CORVANE_AVX2 __m256i whitespace_avx2(__m256i bytes) noexcept {
  const __m256i table = _mm256_loadu_si256(
      reinterpret_cast<const __m256i*>(WHITESPACE_IN_EACH_LANE.data()));
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes);
}
#undef CORVANE_AVX2

__attribute__((target("avx2,pclmul"))) void classify_avx2(const Byte* blocks, std::size_t count,
                                                          Carry& carried,
                                                          std::uint64_t* tokens) noexcept {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  Carry carry = carried;  // a copy, which the stores of the masks cannot alias
  for (std::size_t k = 0; k < count; ++k, blocks += BLOCK) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 32));
    BlockClasses classes;
    classes.quotes = mask_avx2(_mm256_cmpeq_epi8(low, quote), _mm256_cmpeq_epi8(high, quote));
    classes.backslashes =
        mask_avx2(_mm256_cmpeq_epi8(low, backslash), _mm256_cmpeq_epi8(high, backslash));
    classes.string_stops = mask_avx2(string_stops_avx2(low), string_stops_avx2(high));
    classes.not_whitespace = ~mask_avx2(whitespace_avx2(low), whitespace_avx2(high));
    tokens[k] = tokens_of(classes, carry, PrefixXorByClmul{});
  }
  carried = carry;
}

// The token masks from the classes of `count` blocks, out of line and without AVX-512 among its
// targets: given mask registers, GCC does the escapes' and strings' arithmetic there, moving
// values to and fro, and chains each block's quotes after the previous block's escapes (the
// AVX-512 kernel then ran at 0.6 of the AVX2 one's speed).
__attribute__((target("pclmul"), noinline)) void tokens_of_blocks(const BlockClasses* classes,
                                                                  std::size_t count, Carry& carried,
                                                                  std::uint64_t* tokens) noexcept {
  Carry carry = carried;
  for (std::size_t k = 0; k < count; ++k) tokens[k] = tokens_of(classes[k], carry, PrefixXorByClmul{});
  carried = carry;
}

// A whole block at a time with AVX-512 (F and BW), whose comparisons give the masks at once;
// their classes are gathered for a chunk and turned into tokens by tokens_of_blocks().
__attribute__((target("avx512f,avx512bw,pclmul"))) void classify_avx512(
    const Byte* blocks, std::size_t count, Carry& carried, std::uint64_t* tokens) noexcept {
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i last_control = _mm512_set1_epi8(0x1F);
  const __m512i whitespace_table = _mm512_loadu_si512(WHITESPACE_IN_EACH_LANE.data());
  while (count != 0) {
    BlockClasses classes[StructuralIndex::CHUNK_BLOCKS];
    const std::size_t now = count < StructuralIndex::CHUNK_BLOCKS ? count : StructuralIndex::CHUNK_BLOCKS;
    for (std::size_t k = 0; k < now; ++k, blocks += BLOCK) {
      const __m512i bytes = _mm512_loadu_si512(blocks);
      const std::uint64_t backslashes = _mm512_cmpeq_epi8_mask(bytes, backslash);
      classes[k] = BlockClasses{
          _mm512_cmpeq_epi8_mask(bytes, quote), backslashes,
          backslashes | _mm512_cmple_epu8_mask(bytes, last_control),
          ~static_cast<std::uint64_t>(
              _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(whitespace_table, bytes), bytes))};
    }
    tokens_of_blocks(classes, now, carried, tokens);
    tokens += now;
    count -= now;
  }
}

bool cpu_has(Kernel kernel) noexcept {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
  }();
  static const bool avx512 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("pclmul");
  }();
  switch (kernel) {
    case Kernel::Portable:
    case Kernel::Sse2: return true;
    case Kernel::Avx2: return avx2;
    case Kernel::Avx512: return avx512;
  }
  return false;
}

#endif

}  // namespace

Classifier classifier(Kernel kernel) noexcept {
#if defined(__x86_64__)
  if (!cpu_has(kernel)) return nullptr;
  switch (kernel) {
    case Kernel::Portable: return &classify_portable;
    case Kernel::Sse2: return &classify_sse2;
    case Kernel::Avx2: return &classify_avx2;
    case Kernel::Avx512: return &classify_avx512;
  }
  return nullptr;
#else
  return kernel == Kernel::Portable ? &classify_portable : nullptr;
#endif
}

Kernel fastest_kernel() noexcept {
  for (const Kernel kernel : {Kernel::Avx512, Kernel::Avx2, Kernel::Sse2})
    if (classifier(kernel) != nullptr) return kernel;
  return Kernel::Portable;
}

Classifier fastest() noexcept {
  static const Classifier chosen = classifier(fastest_kernel());
  return chosen;
}

}  // namespace corvane::json::structural
