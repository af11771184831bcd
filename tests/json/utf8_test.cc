// The UTF-8 kernels, each forced in turn, against a decoder written from RFC 3629's definition:
// every one- to three-byte sequence, the boundary characters of each length at every offset in
// blocks of several sizes, and random text of every length up to 80 at every alignment.
#include "utf8_codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/reader.h"
#include "corvane/json/utf8.h"

namespace corvane::json {
namespace {

using utf8::Kernel;

// The first character of `text` with each rule written out: a lead gives the length, every
// following byte must be 10xxxxxx, the code point must need that length and be a scalar value.
// A length of 0 where no well-formed character starts.
Utf8Character reference_first(std::string_view text) {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    code_point = lead & 0x07u;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[k]);
    if ((byte & 0xC0) != 0x80) return {};
    code_point = code_point << 6 | (byte & 0x3Fu);
  }
  constexpr std::uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < LEAST[length] || code_point > 0x10FFFF) return {};
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return {};
  return {code_point, length};
}

bool reference_valid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = reference_first(text).length;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

struct Forced {
  Kernel kernel;
  const char* name;
  utf8::Validator check;
};

// Every kernel this build and this CPU can run.
std::vector<Forced> kernels() {
  std::vector<Forced> found;
  for (auto [kernel, name] : {std::pair{Kernel::Portable, "portable"}, std::pair{Kernel::Sse2, "sse2"},
                              std::pair{Kernel::Avx2, "avx2"}}) {
    if (utf8::Validator check = utf8::validator(kernel)) found.push_back({kernel, name, check});
  }
  return found;
}

bool run(const Forced& kernel, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  return kernel.check(bytes, bytes + text.size());
}

TEST(Utf8Kernels, TheExpectedOnesAreThere) {
  EXPECT_NE(utf8::validator(Kernel::Portable), nullptr);
#if defined(__x86_64__)
  EXPECT_NE(utf8::validator(Kernel::Sse2), nullptr);
  EXPECT_EQ(utf8::validator(Kernel::Avx2) != nullptr, utf8::avx2_supported());
  EXPECT_EQ(utf8::fastest_kernel(), utf8::avx2_supported() ? Kernel::Avx2 : Kernel::Sse2);
#else
  EXPECT_EQ(utf8::fastest_kernel(), Kernel::Portable);
#endif
}

// The characters at the edges of each length and each excluded range, and the bytes just past.
struct Case {
  std::string_view bytes;
  bool valid;
};
constexpr Case BOUNDARIES[] = {
    {"\x7F", true},
    {"\x80", false},                 // a continuation where a character starts
    {"\xBF", false},
    {"\xC0\x80", false},             // overlong U+0000
    {"\xC1\xBF", false},             // overlong U+007F
    {"\xC2\x80", true},              // U+0080
    {"\xDF\xBF", true},              // U+07FF
    {"\xC2", false},                 // truncated
    {"\xC2\x7F", false},             // a lead followed by ASCII
    {"\xC2\xC2\x80", false},         // a lead followed by a lead
    {"\xE0\x9F\xBF", false},         // overlong U+07FF
    {"\xE0\xA0\x80", true},          // U+0800
    {"\xED\x9F\xBF", true},          // U+D7FF
    {"\xED\xA0\x80", false},         // U+D800, a surrogate
    {"\xED\xBF\xBF", false},         // U+DFFF
    {"\xEE\x80\x80", true},          // U+E000
    {"\xEF\xBF\xBF", true},          // U+FFFF
    {"\xE1\x80", false},             // truncated
    {"\xE1\x80\x41", false},
    {"\xE1\x41\x80", false},
    {"\xF0\x8F\xBF\xBF", false},     // overlong U+FFFF
    {"\xF0\x90\x80\x80", true},      // U+10000
    {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
    {"\xF4\x90\x80\x80", false},     // U+110000
    {"\xF5\x80\x80\x80", false},
    {"\xF7\xBF\xBF\xBF", false},
    {"\xF8\x88\x80\x80\x80", false},  // five-byte forms
    {"\xFF", false},
    {"\xF0\x90\x80", false},         // truncated
    {"\xF0\x90", false},
    {"\xF1\x80\x80\x41", false},
    {"\xF1\x80\x80\x80\x80", false},  // one continuation too many
    {"\xC2\x80\x80", false},
    {"\xE1\x80\x80\x80", false},
};

TEST(Utf8Kernels, BoundaryCharactersAtEveryOffset) {
  for (const Forced& kernel : kernels()) {
    for (const Case& c : BOUNDARIES) {
      ASSERT_EQ(reference_valid(c.bytes), c.valid) << "the reference itself";
      // At every offset of texts of several lengths around the kernels' block sizes, with
      // ASCII around, and with non-ASCII characters around, so that no ASCII block is skipped.
      for (const std::string_view filler : {std::string_view("a"), std::string_view("\xC3\xA9")}) {
        for (std::size_t before = 0; before <= 66; ++before) {
          // 70 and 130 after: a character left open before 64 bytes of ASCII, which the AVX2
          // kernel passes with one question.
          for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{2},
                                          std::size_t{3}, std::size_t{31}, std::size_t{40},
                                          std::size_t{70}, std::size_t{130}}) {
            std::string text;
            for (std::size_t k = 0; k < before; k += filler.size()) text += filler;
            text += c.bytes;
            for (std::size_t k = 0; k < after; k += filler.size()) text += filler;
            ASSERT_EQ(run(kernel, text), c.valid)
                << kernel.name << " with " << before << " bytes before and " << after << " after";
          }
        }
      }
    }
  }
}

TEST(Utf8Kernels, EverySequenceOfUpToThreeBytes) {
  const std::vector<Forced> all = kernels();
  std::string text;
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      text.assign({static_cast<char>(first), static_cast<char>(second)});
      const bool expected = reference_valid(text);
      for (const Forced& kernel : all) ASSERT_EQ(run(kernel, text), expected) << kernel.name;
      if (first < 0xE0 || first > 0xF4) continue;  // the third byte matters only after these
      for (unsigned third = 0; third < 256; ++third) {
        text.assign({static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)});
        const bool expected3 = reference_valid(text);
        for (const Forced& kernel : all) ASSERT_EQ(run(kernel, text), expected3) << kernel.name;
      }
    }
  }
}

// The public rule for one character, which the other layers use, against the reference: every
// lead with every second byte, every three-byte form, and the four-byte boundaries, each also
// cut short by the end of the text and read at an offset.
TEST(Utf8Character, DecodesTheFirstCharacterAsTheReference) {
  auto check = [](const std::string& bytes) {
    const std::string text = "a" + bytes;
    for (std::size_t size = 1; size <= text.size(); ++size) {
      const std::string_view view(text.data(), size);
      const Utf8Character expected = reference_first(view.substr(1));
      const Utf8Character found = utf8_character_at(view, 1);
      ASSERT_EQ(found.length, expected.length) << testing::PrintToString(bytes) << " cut at " << size;
      EXPECT_EQ(utf8_sequence_length(view, 1), expected.length);
      if (expected.length != 0) {
        ASSERT_EQ(found.code_point, expected.code_point);
      }
    }
  };
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      check({static_cast<char>(first), static_cast<char>(second), '\x80', '\x80'});
      // The third byte matters only after a three-byte lead and a continuation.
      if (first < 0xE0 || first > 0xEF || second < 0x80 || second > 0xBF) continue;
      for (unsigned third = 0; third < 256; ++third)
        check({static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)});
    }
  }
  for (const Case& c : BOUNDARIES) check(std::string(c.bytes));
  EXPECT_EQ(utf8_character_at("ab", 2).length, 0u);  // past the end
  EXPECT_EQ(utf8_character_at("", 0).length, 0u);
}

// Random text made of characters of every length, sometimes with one byte replaced by any byte
// (mostly making it invalid), for every length 0 to 80 at every alignment of a 32-byte block.
TEST(Utf8Kernels, RandomTextOfEveryLengthAndAlignment) {
  const std::vector<Forced> all = kernels();
  std::mt19937_64 random(0xC0FFEE);
  auto character = [&random](std::string& out) {
    static constexpr std::uint32_t RANGES[][2] = {
        {0x00, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    const auto& range = RANGES[random() % 5];
    const std::uint32_t c = range[0] + static_cast<std::uint32_t>(random() % (range[1] - range[0] + 1));
    auto byte = [&out](std::uint32_t bits) { out.push_back(static_cast<char>(bits)); };
    if (c < 0x80) {
      byte(c);
    } else if (c < 0x800) {
      byte(0xC0 | c >> 6), byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      byte(0xE0 | c >> 12), byte(0x80 | (c >> 6 & 0x3F)), byte(0x80 | (c & 0x3F));
    } else {
      byte(0xF0 | c >> 18), byte(0x80 | (c >> 12 & 0x3F)), byte(0x80 | (c >> 6 & 0x3F)),
          byte(0x80 | (c & 0x3F));
    }
  };
  std::vector<char> block(32 + 80);
  std::size_t invalid = 0;
  for (std::size_t length = 0; length <= 80; ++length) {
    for (int round = 0; round < 60; ++round) {
      std::string text;
      while (text.size() < length) character(text);
      text.resize(length);  // may cut the last character: a truncated sequence
      if (length != 0 && round % 2 == 1) text[random() % length] = static_cast<char>(random());
      const bool expected = reference_valid(text);
      invalid += expected ? 0 : 1;
      for (std::size_t align = 0; align < 32; ++align) {
        std::copy(text.begin(), text.end(), block.begin() + static_cast<std::ptrdiff_t>(align));
        const auto* begin = reinterpret_cast<const unsigned char*>(block.data()) + align;
        for (const Forced& kernel : all) {
          ASSERT_EQ(kernel.check(begin, begin + length), expected)
              << kernel.name << ", length " << length << ", alignment " << align;
        }
      }
    }
  }
  EXPECT_GT(invalid, 1000u);  // the texts do exercise the rejections
}

// The reader takes the fast check's word only for "valid": with a malformed string in a long
// text of non-ASCII prose, the error is still at that string's closing quote, and an error met
// before it still comes first.
TEST(Utf8Kernels, TheReaderStillReportsAtTheMalformedString) {
  std::string prose;
  for (int k = 0; k < 20; ++k) prose += "\xE4\xB8\x80 caf\xC3\xA9 \xF0\x9F\x98\x80 ";
  const std::string head = "[\"" + prose + "\",\"" + prose;
  const std::string text = head + "\xED\xA0\x80\",\"" + prose + "\"]";
  auto bytes = [](const std::string& t) { return std::as_bytes(std::span(t.data(), t.size())); };
  auto read = parse_json(bytes(text));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (JsonParseError{"invalid unicode code point", 1, head.size() + 4}));

  const std::string earlier = "[\"" + prose + "\",tru,\"\xC3\"]";
  auto first = parse_json(bytes(earlier));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (JsonParseError{"expected ident", 1, prose.size() + 8}));

  // A malformed byte outside any string is the grammar's error at that byte.
  const std::string outside = "[\"" + prose + "\",\xC3\xA9]";
  auto stray = parse_json(bytes(outside));
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), (JsonParseError{"expected value", 1, prose.size() + 5}));
}

}  // namespace
}  // namespace corvane::json
