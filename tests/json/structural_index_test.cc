// The structural index: every kernel against the definition of a token byte, at every offset of
// a block and across the index's chunks; the reader's rejections the same with every kernel.
#include "structural_index.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/reader.h"
#include "reader_cases.h"
#include "readers.h"
#include "structural_index_model.h"

namespace corvane::json::structural {
namespace {

// The token bytes the index gives, asked for one after another, from a buffer of exactly the
// text's size.
std::vector<std::size_t> index_tokens(std::string_view text, Classifier classify) {
  const std::vector<unsigned char> bytes(text.begin(), text.end());
  const unsigned char* const begin = bytes.data();
  const unsigned char* const end = begin + bytes.size();
  StructuralIndex index(begin, end, classify);
  std::vector<std::size_t> tokens;
  for (const unsigned char* p = begin; (p = index.next(p)) != end; ++p)
    tokens.push_back(static_cast<std::size_t>(p - begin));
  return tokens;
}

std::vector<std::pair<Kernel, const char*>> available_kernels() {
  std::vector<std::pair<Kernel, const char*>> found;
  for (auto [kernel, name] : {std::pair{Kernel::Portable, "portable"}, std::pair{Kernel::Sse2, "sse2"},
                              std::pair{Kernel::Avx2, "avx2"}, std::pair{Kernel::Avx512, "avx512"}})
    if (classifier(kernel) != nullptr) found.emplace_back(kernel, name);
  return found;
}

TEST(StructuralIndex, TheFastestKernelIsOneTheCpuRuns) {
  EXPECT_NE(classifier(Kernel::Portable), nullptr);
  EXPECT_NE(classifier(fastest_kernel()), nullptr);
  EXPECT_EQ(fastest(), classifier(fastest_kernel()));
#if defined(__x86_64__)
  EXPECT_NE(classifier(Kernel::Sse2), nullptr);
  EXPECT_NE(fastest_kernel(), Kernel::Portable);
  if (classifier(Kernel::Avx512) != nullptr) {
    EXPECT_EQ(fastest_kernel(), Kernel::Avx512);
  }
#endif
}

// Pieces whose bytes matter to the index: backslash runs of every length before a quote and
// before other bytes, quotes, whitespace inside and outside strings, control and high bytes.
TEST(StructuralIndex, EveryKernelGivesTheDefinitionsTokensAtEveryOffset) {
  const std::vector<std::string> pieces = {
      R"({"a": ["x", 1, true]})",
      R"(["\"", "\\", "\\\"", "\\\\", "\\\\\""])",
      "[\"a\\\\\\\\\\\\\\\\\\\" b\"]",  // eight backslashes and an escaped quote
      "\"\t\n\r\x01\x1f \x7f\x80\xff\"",
      " \t\n\r{ } [ ] : , \\ \\\" \x01 \xc3\xa9 ",
      "\"unclosed \\",
      "\\\"\\\\\"\"",  // backslashes outside strings, where they are faults
      // Runs longer than a block, of odd and even length, before a quote.
      "[\"" + std::string(129, '\\') + "\" x\"]",
      "[\"" + std::string(130, '\\') + "\", \"x\"]",
  };
  for (const auto& [kernel, name] : available_kernels()) {
    SCOPED_TRACE(name);
    for (const std::string& piece : pieces) {
      for (std::size_t shift = 0; shift < 2 * BLOCK; ++shift) {
        const std::string text = std::string(shift, ' ') + piece + std::string(shift % 7, ' ');
        ASSERT_EQ(index_tokens(text, classifier(kernel)), model_tokens(text))
            << testing::PrintToString(text);
      }
    }
  }
}

// Texts of several chunks, with runs of backslashes before quotes and strings across every block
// end and the chunk ends (an odd run escapes its quote, and the string goes on), and a long
// stretch without any token.
TEST(StructuralIndex, CarriesAcrossBlocksAndChunks) {
  std::string text = "[";
  for (std::size_t k = 1; text.size() < 3 * StructuralIndex::CHUNK_BLOCKS * BLOCK; ++k)
    text += "\"" + std::string(k % 61, 'x') + std::string(k % 9, '\\') + "\",  ";
  text += "\"" + std::string(2 * StructuralIndex::CHUNK_BLOCKS * BLOCK, 'y') + "\"" +
          std::string(StructuralIndex::CHUNK_BLOCKS * BLOCK + 5, ' ') + "]";
  const std::vector<std::size_t> expected = model_tokens(text);
  for (const auto& [kernel, name] : available_kernels()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(index_tokens(text, classifier(kernel)), expected);
  }
}

TEST(StructuralIndex, AnEmptyTextHasNoTokens) {
  for (const auto& [kernel, name] : available_kernels()) {
    StructuralIndex index(nullptr, nullptr, classifier(kernel));
    EXPECT_EQ(index.next(nullptr), nullptr) << name;
  }
}

// The rejections of the reader's table, each after every number of spaces up to a block, read
// with every kernel and every Indexing (without the index, with it from the first byte, and from
// the first run of spaces, which starts it mid-text after one space): the same reason, the column
// moved on by the spaces.
TEST(StructuralIndex, TheReadersRejectionsAreTheSameWithEveryKernelAtEveryOffset) {
  for (const auto& [kernel, name] : available_kernels()) {
    for (const auto& [indexing, how] : {std::pair{Indexing::Never, "never"},
                                        std::pair{Indexing::FromStart, "from the start"},
                                        std::pair{Indexing::AtWhitespace, "at whitespace"}}) {
      SCOPED_TRACE(std::string(name) + ", " + how);
      for (const reader_cases::Rejected& c : reader_cases::REJECTED) {
        for (std::size_t shift = 0; shift < BLOCK; ++shift) {
          const std::string text = std::string(shift, ' ') + std::string(c.text);
          const auto read =
              parse_json_with(std::as_bytes(std::span(text)), classifier(kernel), indexing);
          ASSERT_FALSE(read.has_value()) << testing::PrintToString(text);
          const JsonParseError expected{c.reason, c.line, c.column + (c.line == 1 ? shift : 0)};
          ASSERT_EQ(read.error(), expected) << testing::PrintToString(text) << " gave "
                                            << read.error().display();
        }
      }
    }
  }
}

// A text whose first run of whitespace comes after several chunks of compact text, strings with
// escaped quotes and backslashes among it: with Indexing::AtWhitespace the index starts there, from
// carries made over the chunks before it, and the value and a fault after the run are what the
// reading without the index gives.
TEST(StructuralIndex, AnIndexStartedMidTextReadsAsTheBytewiseReading) {
  std::string compact = "[";
  while (compact.size() < 3 * StructuralIndex::CHUNK_BLOCKS * BLOCK)
    compact += R"({"k":"a\"b\\","n":[1,-2.5e3,true,null]},)";
  for (const std::size_t skew : {std::size_t{0}, std::size_t{1}, std::size_t{63}}) {
    const std::string prefix = compact + "1" + std::string(skew, '0') + ",";
    const std::string valid = prefix + "\n    \"x \\\" y\" ,  {\"z\" : \"\\u00e9\"}\n]";
    const std::string invalid = prefix + "\n    \"x \\\" y\t\"]";
    for (const std::string& text : {valid, invalid}) {
      const auto bytes = std::as_bytes(std::span(text));
      const auto expected = parse_json_with(bytes, fastest(), Indexing::Never);
      for (const auto& [kernel, name] : available_kernels()) {
        const auto read = parse_json_with(bytes, classifier(kernel), Indexing::AtWhitespace);
        ASSERT_EQ(read.has_value(), expected.has_value()) << name << ", skew " << skew;
        if (read) {
          EXPECT_EQ(*read, *expected) << name << ", skew " << skew;
        } else {
          EXPECT_EQ(read.error(), expected.error()) << name << ", skew " << skew;
        }
      }
    }
    EXPECT_TRUE(parse_json_with(std::as_bytes(std::span(valid)), fastest(), Indexing::Never));
    EXPECT_EQ(parse_json_with(std::as_bytes(std::span(invalid)), fastest(), Indexing::Never)
                  .error()
                  .reason,
              std::string_view("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

}  // namespace
}  // namespace corvane::json::structural
