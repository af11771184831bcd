// Writer and reader together: what is written reads back as the same value and is written
// again as the same bytes; text read with other escapes or spacing is written in normal form.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/byte_vector.h"
#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "corvane/json/writer.h"

namespace corvane::json {
namespace {

// Makes varied documents from a fixed seed, so every run checks the same ones. Doubles are
// kept to values whose shortest digits the reader turns back into the same double: a
// significand of at most seven digits and one exact power of ten at most 10^22, each applied
// by a single correctly rounded multiplication or division.
class DocumentMaker {
 public:
  explicit DocumentMaker(std::uint64_t seed) : random_(seed) {}

  // Mostly an array or object nested up to four deep, sometimes a lone scalar.
  JsonValue document() {
    const int depth = static_cast<int>(below(4));
    switch (below(5)) {
      case 0: return value(0);
      case 1:
      case 2: return array(depth);
      default: return object(depth);
    }
  }

 private:
  std::uint64_t below(std::uint64_t bound) { return random_() % bound; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& choices) {
    return choices[below(N)];
  }

  JsonValue value(int depth) {
    switch (below(depth > 0 ? 10 : 7)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: return natural();
      case 3: return negative();
      case 4: return real();
      case 5:
      case 6: return text(below(12));
      case 7: return array(depth - 1);
      default: return object(depth - 1);
    }
  }

  JsonValue array(int depth) {
    JsonArray elements;
    for (std::uint64_t n = below(5); n > 0; --n) elements.push_back(value(depth));
    return elements;
  }

  JsonValue object(int depth) {
    JsonObject members;
    for (std::uint64_t n = below(5); n > 0; --n) {
      std::string key = text(below(6));
      members.insert_or_assign(std::move(key), value(depth));
    }
    return members;
  }

  std::uint64_t natural() {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    constexpr std::array<std::uint64_t, 9> LIMITS = {
        0, 1, 9, 10, 4294967295U, 4294967296U, MAX, MAX / 2, MAX / 2 + 1};
    if (below(2) == 0) return pick(LIMITS);
    return random_() >> below(64);
  }

  std::int64_t negative() {
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    constexpr std::array<std::int64_t, 6> LIMITS = {-1, -9, -10, -4294967296, MIN, MIN + 1};
    if (below(2) == 0) return pick(LIMITS);
    return -static_cast<std::int64_t>(random_() >> (1 + below(63))) - 1;
  }

  double real() {
    constexpr std::array<double, 10> FIXED = {0.0,  -0.0,  0.5,    1.25, -2.75,
                                              1e300, -1e300, 1e22, 1e-22, 1.0};
    constexpr std::array<double, 23> POWERS = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (below(4) == 0) return pick(FIXED);
    const auto significand = static_cast<double>(1 + below(9999999));
    const double power = POWERS[below(11)];
    const double magnitude = below(2) == 0 ? significand * power : significand / power;
    return below(2) == 0 ? magnitude : -magnitude;
  }

  // Pieces from every escape class and every length of UTF-8 character.
  std::string text(std::uint64_t pieces) {
    static constexpr std::array<std::string_view, 16> FIXED = {
        "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x7f", "\xc3\xa9", "\xdf\xbf",
        "\xe2\x82\xac", "\xef\xbf\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", " "};
    std::string content;
    for (; pieces > 0; --pieces) {
      switch (below(5)) {
        case 0: content += pick(FIXED); break;
        case 1: content += static_cast<char>(below(0x20)); break;
        case 2: append_utf8(content, code_point()); break;
        default: content += static_cast<char>('a' + below(26)); break;
      }
    }
    return content;
  }

  // Any scalar value: one to four bytes, surrogates left out.
  char32_t code_point() {
    constexpr std::array<char32_t, 4> LIMITS = {0x80, 0x800, 0x10000, 0x110000};
    const std::size_t length = below(4);
    const char32_t low = length == 0 ? 0x20 : LIMITS[length - 1];
    for (;;) {
      const auto point = static_cast<char32_t>(low + below(LIMITS[length] - low));
      if (point < 0xD800 || point > 0xDFFF) return point;
    }
  }

  static void append_utf8(std::string& out, char32_t point) {
    auto byte = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
    if (point < 0x80) {
      byte(point);
    } else if (point < 0x800) {
      byte(0xC0 | (point >> 6));
      byte(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      byte(0xE0 | (point >> 12));
      byte(0x80 | ((point >> 6) & 0x3F));
      byte(0x80 | (point & 0x3F));
    } else {
      byte(0xF0 | (point >> 18));
      byte(0x80 | ((point >> 12) & 0x3F));
      byte(0x80 | ((point >> 6) & 0x3F));
      byte(0x80 | (point & 0x3F));
    }
  }

  std::mt19937_64 random_;
};

TEST(JsonRoundTrip, WrittenDocumentsReadBackAsWritten) {
  DocumentMaker maker(0x636f7276616e65);
  for (int i = 0; i < 400; ++i) {
    const JsonValue document = maker.document();
    const ByteVector text = write_json_compact(document);
    SCOPED_TRACE(testing::Message() << "document " << i << ": " << text.view());
    const auto read = parse_json(text.view());
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_TRUE(*read == document);
    EXPECT_EQ(write_json_compact(*read).view(), text.view());
  }
}

struct NormalFormCase {
  std::string_view text, written;
};

constexpr NormalFormCase NORMAL_FORMS[] = {
    {R"("\u001F")", R"("\u001f")"},
    {R"("\/")", R"("/")"},
    {R"("\u00e9")", "\"\xc3\xa9\""},
    {R"("\uD83D\uDE00")", "\"\xf0\x9f\x98\x80\""},
    {R"("\u0041\u0022\u005C\u0008")", R"("A\"\\\b")"},
    {R"("\u007f\u0000")", "\"\x7f\\u0000\""},
    {" { \"b\" : [ 1 , 2 ] ,\r\n\t\"a\" : -0 } ", R"({"a":-0.0,"b":[1,2]})"},
    {R"({"a":1,"a":2})", R"({"a":2})"},
    {R"({"é":1,"z":2,"Z":3})", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
    {"1E2", "100.0"},
    {"1.5e-3", "0.0015"},
    {"2.50", "2.5"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"18446744073709551615", "18446744073709551615"},
    {"18446744073709551616", "18446744073709551616.0"},  // a double, shortest digits exact
    {"1e-400", "0.0"},
    {"[1.0,-0.0,0]", "[1.0,-0.0,0]"},
};

TEST(JsonRoundTrip, ReadTextIsWrittenInNormalForm) {
  for (const NormalFormCase& c : NORMAL_FORMS) {
    SCOPED_TRACE(c.text);
    const auto read = parse_json(c.text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(write_json_compact(*read).view(), c.written);
  }
}

}  // namespace
}  // namespace corvane::json
