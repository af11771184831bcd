// The strict JSON reader: the language it accepts, the reason and position of each error, and the
// values it builds.
#include "corvane/json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reader_cases.h"

namespace corvane::json {

// How a failed expectation shows an error (internal, as other test files may show it their way).
static void PrintTo(const JsonParseError& error, std::ostream* out) {
  *out << '"' << error.display() << '"';
}

namespace {

using namespace std::string_view_literals;
using namespace reader_cases;

// Reads `text` from a heap buffer of exactly its size, freed before the value is looked at: a
// read past the end or a string left pointing into the input shows under AddressSanitizer.
Result<JsonValue, JsonParseError> parse(std::string_view text) {
  std::vector<std::byte> bytes(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
  return parse_json(std::span<const std::byte>(bytes));
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The line and column of the end of `text`: 1 + its line feeds, and the bytes after the last.
JsonParseError error_at_end(std::string_view reason, std::string_view text) {
  const std::size_t last_line_feed = text.rfind('\n');
  const std::uint64_t line =
      1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  const std::size_t column =
      last_line_feed == std::string_view::npos ? text.size() : text.size() - last_line_feed - 1;
  return JsonParseError{reason, line, column};
}

TEST(ParseJson, RejectsWithReasonAndPosition) {
  for (const Rejected& c : REJECTED) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    auto result = parse(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (JsonParseError{c.reason, c.line, c.column}));
  }
}

TEST(ParseJson, TableOfRejectionsRaisesEveryReason) {
  std::set<std::string_view> raised;
  for (const Rejected& c : REJECTED) {
    auto result = parse(c.text);
    if (!result) raised.insert(result.error().reason);
  }
  raised.insert(RECURSION_LIMIT);  // raised by the nesting tests below
  EXPECT_EQ(raised, std::set<std::string_view>(std::begin(ALL_REASONS), std::end(ALL_REASONS)));
}

TEST(ParseJson, ErrorReasonHasStaticStorage) {
  std::string_view reason;
  {
    std::string text = "[1 2]";
    auto result = parse_json(text);
    ASSERT_FALSE(result);
    reason = result.error().reason;
  }
  EXPECT_EQ(reason, EXPECTED_COMMA_OR_BRACKET);
}

TEST(JsonParseError, DisplaysReasonLineAndColumn) {
  EXPECT_EQ((JsonParseError{EXPECTED_VALUE, 1, 1}).display(), "expected value at line 1 column 1");
  EXPECT_EQ((JsonParseError{EOF_VALUE, 2, 0}).display(),
            "EOF while parsing a value at line 2 column 0");
  EXPECT_EQ((JsonParseError{TRAILING_COMMA, 18446744073709551615u, 1234567}).display(),
            "trailing comma at line 18446744073709551615 column 1234567");
  EXPECT_EQ((JsonParseError{TRAILING_COMMA, 0, 7}).display(), "trailing comma");
  auto result = parse("{\"a\" 1}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "expected `:` at line 1 column 6");
}

// A document with every construct: each proper prefix of it, read where it lies in the whole
// document's buffer, fails with an end-of-input reason at its end.
TEST(ParseJson, EveryProperPrefixFailsAtItsEnd) {
  const std::string_view document =
      "{\"a\": [null, true, false, -12.5e+3, 0, 1E-2, 18446744073709551615],\r\n"
      " \"k\\u00e9y\\n\": {\"\": "
      "\"x\\\"\\\\\\/\\b\\f\\r\\t\\uD83D\\uDE00\xC3\xA9\xF0\x9F\x98\x80\"},\n"
      "\t\"e\": [[], {}, [{}]], \"n\": -0 }";
  const auto bytes = std::as_bytes(std::span(document));
  ASSERT_TRUE(parse_json(bytes));
  for (std::size_t size = 0; size < document.size(); ++size) {
    const std::string_view prefix = document.substr(0, size);
    SCOPED_TRACE(testing::PrintToString(std::string(prefix)));
    auto result = parse_json(bytes.first(size));
    ASSERT_FALSE(result);
    const std::string_view reason = result.error().reason;
    EXPECT_TRUE(reason == EOF_LIST || reason == EOF_OBJECT || reason == EOF_STRING ||
                reason == EOF_VALUE)
        << reason;
    EXPECT_EQ(result.error(), error_at_end(reason, prefix));
  }
}

// Every raw byte 0x00-0x1F fails where it stands, at every offset of a string value or key (the
// offsets cover each byte lane of the string scan).
TEST(ParseJson, RawControlByteInStringFailsAtIt) {
  for (int byte = 0; byte < 0x20; ++byte) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      for (const std::string_view before : {"\"", "[\"", "{\"x\":1,\""}) {
        const std::string text =
            std::string(before) + repeat("a", offset) + static_cast<char>(byte) + "bc\":2}";
        SCOPED_TRACE(testing::PrintToString(text));
        auto result = parse(text);
        ASSERT_FALSE(result);
        const JsonParseError expected =
            byte == '\n' ? JsonParseError{CONTROL_CHARACTER, 2, 0}
                         : JsonParseError{CONTROL_CHARACTER, 1, before.size() + offset + 1};
        EXPECT_EQ(result.error(), expected);
      }
    }
  }
}

TEST(ParseJson, MalformedUtf8FailsAtClosingQuote) {
  for (const std::string_view content : MALFORMED_UTF8) {
    SCOPED_TRACE(testing::PrintToString(std::string(content)));
    auto value = parse("\"" + std::string(content) + "\"");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), (JsonParseError{INVALID_UNICODE, 1, content.size() + 2}));
    auto key = parse("{\"" + std::string(content) + "\":1}");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), (JsonParseError{INVALID_UNICODE, 1, content.size() + 3}));
  }
}

// After an escape the string's next stop is looked for among the 64 bytes scanned before it,
// and the bytes above 0x7F passed on the way are noted there: escapes and a fault at every
// distance from each other and from those 64 bytes' end decode, or fail at the closing quote.
TEST(ParseJson, EscapesAndFaultsAtEveryDistanceInALongString) {
  for (std::size_t before = 0; before < 72; before += 3) {
    for (std::size_t between = 0; between < 72; between += 5) {
      SCOPED_TRACE(std::to_string(before) + " bytes, an escape, " + std::to_string(between) +
                   " bytes");
      const std::string lead = std::string(before, 'a') + "\\n" + std::string(between, 'b');
      auto decoded = parse("[\"" + lead + "\\t\xC3\xA9\\u0041" + std::string(70, 'c') + "\"]");
      ASSERT_TRUE(decoded) << decoded.error().display();
      EXPECT_EQ((*decoded)[std::size_t{0}], JsonValue(std::string(before, 'a') + "\n" +
                                                      std::string(between, 'b') + "\t\xC3\xA9" "A" +
                                                      std::string(70, 'c')));
      // The closing quote among the same 64 bytes as the fault, or past them; the text goes on
      // after the string, so that 64 bytes remain wherever the scan starts.
      for (const std::size_t after : {0u, 7u, 70u}) {
        const std::string content = lead + "\xC3" + std::string(after, 'c');
        const std::string rest = "," + repeat("0,", 40) + "0";
        auto value = parse("[\"" + content + "\"" + rest + "]");
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error(), (JsonParseError{INVALID_UNICODE, 1, content.size() + 3}));
        auto key = parse("{\"" + content + "\":1" + rest.substr(0, 1) + "\"k\":[" + rest.substr(1) + "]}");
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), (JsonParseError{INVALID_UNICODE, 1, content.size() + 3}));
      }
    }
  }
}

// Long texts, whose UTF-8 is checked a block at a time ahead of the strings: every character
// comes out whole wherever a block ends.
TEST(ParseJson, LongTextsDecodeAtEveryAlignment) {
  for (std::size_t shift = 0; shift < 8; ++shift) {
    SCOPED_TRACE(shift);
    const LongText long_array = long_text(shift, 12000);
    auto value = parse(long_array.text);
    ASSERT_TRUE(value) << value.error().display();
    const JsonArray* strings = value->if_array();
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->size(), long_array.contents.size());
    for (std::size_t i = 0; i < strings->size(); ++i) {
      ASSERT_EQ((*strings)[i], JsonValue(long_array.contents[i])) << i;
    }
  }
}

// Malformed UTF-8 far into a long text fails at the closing quote of its string, whether it lies
// before, across or after the end of a checked block, and the strings before it, in the same
// block, are read as well-formed.
TEST(ParseJson, MalformedUtf8InLongTextFailsAtItsString) {
  const std::size_t anchors[] = {16 * 1024, 32 * 1024, 64 * 1024, 96 * 1024};
  const LongText layout = long_text(0, 12000);
  for (const std::string_view fault : {"\xC3"sv, "\x80"sv, "\xED\xA0\x80"sv, "\xF0\x9F\x98"sv,
                                       "\xF5\x80\x80\x80"sv}) {
    for (const std::size_t anchor : anchors) {
      const std::size_t near = static_cast<std::size_t>(
          std::lower_bound(layout.closing_quotes.begin(), layout.closing_quotes.end(), anchor) -
          layout.closing_quotes.begin());
      for (std::size_t shift = 0; shift < 4; ++shift) {
        for (std::size_t faulty = near - 3; faulty <= near + 3; ++faulty) {
          SCOPED_TRACE(testing::PrintToString(std::string(fault)) + " in string " +
                       std::to_string(faulty) + ", shift " + std::to_string(shift));
          const LongText text = long_text(shift, faulty + 3, faulty, fault);
          auto value = parse(text.text);
          ASSERT_FALSE(value);
          EXPECT_EQ(value.error(),
                    (JsonParseError{INVALID_UNICODE, 1, text.closing_quotes[faulty] + 1}));
        }
      }
    }
  }
}

// A string longer than a checked block is checked to its end: a fault near its end, or after
// an escape far into it, fails at its closing quote, in a value and in a key.
TEST(ParseJson, MalformedUtf8AtTheEndOfAVeryLongString) {
  for (const std::size_t characters : {20000u, 40000u, 70000u}) {
    const std::string long_run = repeat("\xC3\xA9", characters);
    for (const std::string& content :
         {long_run + "\xC3", long_run + "\\n" + long_run + "\x80", "ab\\t" + long_run + "\xED\xA0\x80x"}) {
      SCOPED_TRACE(std::to_string(characters) + " characters");
      auto value = parse("[\"" + content + "\"]");
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), (JsonParseError{INVALID_UNICODE, 1, content.size() + 3}));
      auto key = parse("{\"" + content + "\":1}");
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), (JsonParseError{INVALID_UNICODE, 1, content.size() + 3}));
    }
  }
}

// A string after a long stretch with no string in it is checked all the same, and a fault in
// it found at its quote; a well-formed one after it still reads.
TEST(ParseJson, StringAfterLongStretchWithoutStringsIsChecked) {
  const std::string numbers = repeat("12345678,", 20000);
  auto faulty = parse("[" + numbers + "\"\xC3\xA9\xE2\x82\"]");
  ASSERT_FALSE(faulty);
  EXPECT_EQ(faulty.error(), (JsonParseError{INVALID_UNICODE, 1, numbers.size() + 7}));
  auto good = parse("[\"\xC3\xA9\"," + numbers + "\"\xE2\x82\xAC\"]");
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(good->if_array()->back(), JsonValue("\xE2\x82\xAC"));
}

TEST(ParseJson, DecodesStrings) {
  for (const Decoded& c : STRINGS) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    auto value = parse(c.text);
    ASSERT_TRUE(value) << value.error().display();
    ASSERT_TRUE(value->is_string());
    EXPECT_EQ(*value->if_string(), c.content);
    // The same content as a key.
    auto object = parse("{" + std::string(c.text) + ":null}");
    ASSERT_TRUE(object) << object.error().display();
    const JsonObject* members = object->if_object();
    ASSERT_NE(members, nullptr);
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ((*members)[0].first, c.content);
  }
}

// A quote, a backslash or a control byte ends a run of plain bytes at every offset within the
// scanned words, and a run of plain bytes is taken whole around it.
TEST(ParseJson, StringRunsEndAtEveryOffset) {
  for (std::size_t offset = 0; offset < 24; ++offset) {
    const std::string run = repeat("\xC3\xA9", offset / 2) + repeat("x", offset % 2);
    SCOPED_TRACE(offset);
    auto ended = parse("[\"" + run + "\",\"" + run + "\\t" + run + "\"]");
    ASSERT_TRUE(ended) << ended.error().display();
    EXPECT_EQ(*ended, (JsonValue(JsonArray{JsonValue(run), JsonValue(run + "\t" + run)})));
    auto unterminated = parse("\"" + run);
    ASSERT_FALSE(unterminated);
    EXPECT_EQ(unterminated.error(), (JsonParseError{EOF_STRING, 1, run.size() + 1}));
  }
}

TEST(ParseJson, ReadsIntegersAsUnsignedOrNegativeSigned) {
  struct Case {
    std::string_view text;
    JsonValue value;
  };
  const Case cases[] = {
      {"0", JsonValue(std::uint64_t{0})},
      {" 7 ", JsonValue(std::uint64_t{7})},
      {"9223372036854775808", JsonValue(std::uint64_t{9223372036854775808u})},
      {"18446744073709551615", JsonValue(std::numeric_limits<std::uint64_t>::max())},
      {"-1", JsonValue(std::int64_t{-1})},
      {"-9223372036854775807", JsonValue(std::int64_t{-9223372036854775807})},
      {"-9223372036854775808", JsonValue(std::numeric_limits<std::int64_t>::min())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ(value->kind(), c.value.kind());
    EXPECT_EQ(*value, c.value);
  }
}

struct DoubleCase {
  std::string_view text;
  double value;
};

// Doubles, compared bit for bit (so the sign of zero counts), as the reader computes them:
// significand s and exponent e from the digits, then double(s), steps of 1e308, and one
// multiplication or division by the double nearest 10^|e|.
constexpr DoubleCase DOUBLES[] = {
    {"1.5", 1.5},
    {"1E2", 100.0},
    {"1e+2", 100.0},
    {"2.5e-1", 0.25},
    {"0.1", 0.1},
    {"1e308", 1e308},
    {"1.7976931348623157e308", 0x1.fffffffffffffp+1023},
    {"0.0", 0.0},
    {"-0", -0.0},
    {"-0.0", -0.0},
    {"-0e5", -0.0},
    // Integers out of their kind's range become doubles.
    {"18446744073709551616", 0x1p64},
    {"-9223372036854775809", -0x1p63},
    // Too small for a double: zero with the number's sign, no error.
    {"1e-400", 0.0},
    {"-1e-400", -0.0},
    {"0e99999999999", 0.0},
    {"-0e99999999999", -0.0},
    {"1e-99999999999", 0.0},
    {"-1e-99999999999", -0.0},
    {"1e-2147483648", 0.0},
    {"0.000e2147483648", 0.0},
    {"0e2147483647", 0.0},
    {"4.9e-324", 0x0.0000000000001p-1022},
    {"123.456e-310", 0x0.8e09feadc910ep-1022},
    // s = 90071992547409930, e = -1. double(s): s lies in [2^56, 2^57), where doubles are 16
    // apart, and s = 16 × 5629499534213120.625, so it becomes 16 × 5629499534213121 =
    // 90071992547409936. Divided by 10 that is 9007199254740993.6, in [2^53, 2^54) where doubles
    // are 2 apart: 9007199254740994 = 2^53 + 2. (Correctly rounded, the text is the midpoint
    // 2^53 + 1, which rounds to the even 2^53.)
    {"9007199254740993.0", 0x1.0000000000001p+53},
    // The 20th integer digit 6 does not fit (1844674407370955161 × 10 + 6 > 2^64 - 1), so it and
    // the 23 digits after it are dropped, the 5 too though it would fit: s = 1844674407370955161,
    // e = 24, and double(s) × 1e24 gives 0x1.52d02c7e14af7p+140. Taking the 5 would give
    // s = 2^64 - 1, e = 23, and 2^64 × 1e23, one unit in the last place lower.
    {"1844674407370955161650000000000000000000000", 0x1.52d02c7e14af7p+140},
    // 24 integer digits are dropped (e = 24), then the fraction's fit test starts afresh and
    // takes its 0: s = 18446744073709551610, e = 23. double(s) = 2^64, times the double nearest
    // 1e23 (0x1.52d02c7e14af6p+76) is exact. Keeping on dropping would give double(s / 10) × 1e24,
    // one unit in the last place higher.
    {"1844674407370955161600000000000000000000000.0", 0x1.52d02c7e14af6p+140},
    // Fraction digits are taken without a fit test until 19 digits are taken in all, then with
    // one: the 1 int digit and 18 fraction digits, then the fraction's 0 (it fits), and the 1 is
    // dropped: s = 12345678901234567890, e = -19.
    {"1.23456789012345678901", 0x1.3c0ca428c59fbp+0},
    // Leading zeros of the fraction count as taken digits too: s = 12345, e = -24.
    {"0.000000000000000000012345", 0x1.d2618391e8a39p-67},
    // 19 integer digits leave no room before the fit test, which takes the 5: e = -1.
    {"1234567890123456789.5", 0x1.12210f47de981p+60},
    // The first division by 1e308 and the one by 1e32 land exactly on half the least
    // subnormal, and the tie goes to the even zero; correctly rounded it is the least subnormal.
    {"2.4703282292062328e-324", 0.0},
    // Two roundings again: the least normal double, where correct rounding gives the largest
    // subnormal.
    {"2.2250738585072011e-308", 0x1p-1022},
};

TEST(ParseJson, ReadsDoublesByTheReadersOwnRule) {
  for (const DoubleCase& c : DOUBLES) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    ASSERT_TRUE(value) << value.error().display();
    ASSERT_TRUE(value->is_double());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*value->if_double()),
              std::bit_cast<std::uint64_t>(c.value))
        << *value->if_double() << " instead of " << c.value;
  }
}

// Digits are taken up to eight at a time: numbers of every length of integer and fraction part
// around the 19 digits that are taken without a fit test, ended by the text's end, whitespace,
// `]` or an exponent, with eight bytes left after their start or fewer. The expected value comes
// from the reader's rule: the first 19 digits (the rest do not fit, as the digits start with 9),
// the exponent from the dropped integer digits or the kept fraction digits, then one
// multiplication or division by the double nearest a power of ten.
TEST(ParseJson, NumbersOfEveryLengthAroundTheDigitWords) {
  constexpr std::string_view DIGITS = "98765432109876543210987654";
  constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                               1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                               1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26};
  struct Ending {
    std::string_view before, after;
    int exponent;
  };
  constexpr Ending ENDINGS[] = {
      {"", "", 0}, {"", " ", 0}, {"[", "]", 0}, {"[", ",0]", 0}, {"", "e2", 2}, {"[", "E-3]", -3},
  };
  for (std::size_t integer = 1; integer <= 24; ++integer) {
    for (std::size_t fraction = 0; fraction <= 24 - integer; ++fraction) {
      const std::string_view all = DIGITS.substr(0, integer + fraction);
      const std::string number = std::string(all.substr(0, integer)) +
                                 (fraction == 0 ? "" : "." + std::string(all.substr(integer)));
      const std::size_t kept = std::min<std::size_t>(all.size(), 19);
      std::uint64_t significand = 0;
      for (const char digit : all.substr(0, kept)) {
        significand = significand * 10 + static_cast<std::uint64_t>(digit - '0');
      }
      const int scale = integer > 19 ? static_cast<int>(integer - 19)
                                     : -static_cast<int>(kept - integer);
      for (const Ending& ending : ENDINGS) {
        const std::string text = std::string(ending.before) + number + std::string(ending.after);
        SCOPED_TRACE(text);
        auto value = parse(text);
        ASSERT_TRUE(value) << value.error().display();
        const JsonValue& read = ending.before.empty() ? *value : (*value)[std::size_t{0}];
        const int exponent = scale + ending.exponent;
        if (fraction == 0 && integer <= 19 && ending.exponent == 0) {
          EXPECT_EQ(read, JsonValue(significand));
          continue;
        }
        const double magnitude = static_cast<double>(significand);
        const double expected = exponent >= 0 ? magnitude * POWERS[exponent]
                                              : magnitude / POWERS[-exponent];
        ASSERT_TRUE(read.is_double());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*read.if_double()),
                  std::bit_cast<std::uint64_t>(expected));
        // The same with a minus sign.
        auto negative = parse(std::string(ending.before) + "-" + number + std::string(ending.after));
        ASSERT_TRUE(negative) << negative.error().display();
        const JsonValue& negative_read =
            ending.before.empty() ? *negative : (*negative)[std::size_t{0}];
        ASSERT_TRUE(negative_read.is_double());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*negative_read.if_double()),
                  std::bit_cast<std::uint64_t>(-expected));
      }
    }
  }
}

// A run of digits ends exactly at the first byte that is not a digit, whichever byte that is,
// at every length, in the integer part and in the fraction. Every byte that cannot continue a
// number or an array there fails at itself.
TEST(ParseJson, DigitRunsEndAtTheFirstOtherByte) {
  constexpr std::string_view DIGITS = "12345678901234567890123";
  constexpr std::string_view GO_ON = "0123456789,] \t\n\r.eE";
  for (std::size_t length = 1; length <= DIGITS.size(); ++length) {
    const std::string digits(DIGITS.substr(0, length));
    for (int byte = 0; byte < 0x100; ++byte) {
      const char after = static_cast<char>(byte);
      if (GO_ON.find(after) != std::string_view::npos) continue;
      for (const std::string& number : {digits, "0." + digits, "-7." + digits}) {
        const std::string text = "[" + number + after + "1234567890]";
        SCOPED_TRACE(testing::PrintToString(text));
        auto value = parse(text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error(),
                  (JsonParseError{EXPECTED_COMMA_OR_BRACKET, 1, 1 + number.size() + 1}));
      }
    }
    struct Cut {
      std::string text;
      std::string_view reason;
      std::uint64_t column;
    };
    const Cut cuts[] = {
        {digits + ".", EOF_VALUE, length + 1},
        {digits + ".x1234567", INVALID_NUMBER, length + 2},
        {digits + ".5e", EOF_VALUE, length + 3},
        {digits + "e+x1234567", INVALID_NUMBER, length + 3},
        {"0" + digits, INVALID_NUMBER, 2},
    };
    for (const Cut& c : cuts) {
      SCOPED_TRACE(c.text);
      auto value = parse(c.text);
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), (JsonParseError{c.reason, 1, c.column}));
    }
  }
}

TEST(ParseJson, ReadsLiteralsAndContainers) {
  auto value = parse(" {\"n\": null, \"t\": true, \"f\": false, \"a\": [[], {}, [1, \"x\"]]} \r\n");
  ASSERT_TRUE(value) << value.error().display();
  const JsonValue expected = JsonObject::from_members({
      {"n", nullptr},
      {"t", true},
      {"f", false},
      {"a", JsonArray{JsonArray{}, JsonObject{}, JsonArray{1, "x"}}},
  });
  EXPECT_EQ(*value, expected);
  auto empty = parse("{} \r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, JsonValue(JsonObject{}));
}

// The keys of `value` in iteration order; none when it is not an object.
std::vector<std::string> keys_of(const JsonValue& value) {
  std::vector<std::string> keys;
  if (const JsonObject* object = value.if_object()) {
    for (const auto& [key, member] : *object) keys.push_back(key);
  }
  return keys;
}

TEST(ParseJson, ObjectsIterateInByteOrderAndKeepTheLastDuplicate) {
  auto ordered =
      parse(R"({"b":1,"a":2,"ab":3,"":4,"\u00e9":5,"z":6,"\u007f":7,"a\u0000":8,"A":9})");
  ASSERT_TRUE(ordered) << ordered.error().display();
  EXPECT_EQ(keys_of(*ordered), (std::vector<std::string>{"", "A", "a", std::string("a\0", 2), "ab",
                                                         "b", "z", "\x7F", "\xC3\xA9"}));
  EXPECT_EQ((*ordered)["a"], JsonValue(2));

  auto repeated = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, JsonValue(JsonObject::from_members({{"a", 2}})));

  auto interleaved = parse(R"({"a":1,"b":0,"a":{"x":1},"c":[],"a":[3]})");
  ASSERT_TRUE(interleaved);
  EXPECT_EQ(keys_of(*interleaved), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*interleaved)["a"], JsonValue(JsonArray{3}));

  // A key written with and without escapes is one key.
  auto escaped = parse(R"({"\u0061":1,"a":2})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, JsonValue(JsonObject::from_members({{"a", 2}})));
}

TEST(ParseJson, LargeObjectInReverseOrderWithRepeats) {
  std::string text = "{";
  for (int i = 999; i >= 0; --i) {
    text += "\"k" + std::to_string(i % 500) + "\":" + std::to_string(i) + ",";
  }
  text.back() = '}';
  auto value = parse(text);
  ASSERT_TRUE(value) << value.error().display();
  ASSERT_TRUE(value->is_object());
  const JsonObject& object = *value->if_object();
  ASSERT_EQ(object.size(), 500u);
  for (std::size_t i = 1; i < object.size(); ++i) EXPECT_LT(object[i - 1].first, object[i].first);
  // Keys k0..k499 came first as i = 999..500, last as i = 499..0.
  for (int k = 0; k < 500; ++k) EXPECT_EQ((*value)["k" + std::to_string(k)], JsonValue(k));
}

// 127 containers may be open at once; the 128th `[` or `{` in a row fails at itself.
TEST(ParseJson, NestingLimit) {
  struct Nesting {
    std::string_view name;
    std::string_view open;  // one level, opened
    std::string_view close;
  };
  constexpr Nesting NESTINGS[] = {
      {"arrays", "[", "]"},
      {"objects", "{\"a\":", "}"},
      {"arrays and objects", "[{\"k\":", "}]"},  // two levels per piece
      {"objects and arrays", "{\"\":[", "]}"},
  };
  for (const Nesting& n : NESTINGS) {
    SCOPED_TRACE(n.name);
    const std::size_t per_piece = n.close.size();
    const std::size_t pieces = 127 / per_piece;
    // 127 levels (for two-level pieces, 126 and one more array).
    std::string deepest = repeat(n.open, pieces);
    std::string closing = repeat(n.close, pieces);
    if (per_piece == 2) {
      deepest += "[";
      closing = "]" + closing;
    }
    auto accepted = parse(deepest + "1" + closing);
    ASSERT_TRUE(accepted) << accepted.error().display();
    std::size_t depth = 0;
    for (const JsonValue* v = &*accepted; !v->is_number(); ++depth) {
      if (const JsonObject* object = v->if_object()) {
        ASSERT_EQ(object->size(), 1u);
        v = &object->begin()->second;
      } else {
        ASSERT_TRUE(v->is_array());
        v = &(*v)[std::size_t{0}];
      }
    }
    EXPECT_EQ(depth, 127u);

    // One more level fails at its opening bracket, before anything after it is read.
    for (const std::string_view extra : {"[", "{"}) {
      const std::string text = deepest + std::string(extra) + "garbage";
      auto rejected = parse(text);
      ASSERT_FALSE(rejected);
      EXPECT_EQ(rejected.error(), (JsonParseError{RECURSION_LIMIT, 1, deepest.size() + 1}));
    }
    // 127 open and nothing more: the input ends inside the innermost container.
    auto unterminated = parse(deepest);
    ASSERT_FALSE(unterminated);
    EXPECT_EQ(unterminated.error().reason, deepest.back() == '[' ? EOF_LIST : EOF_VALUE);
  }
}

TEST(ParseJson, NestingLimitCountsOpenContainersOnly) {
  const std::string bytes_127 = repeat("[", 127);
  auto unterminated = parse(bytes_127);
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error(), (JsonParseError{EOF_LIST, 1, 127}));
  auto too_deep = parse(repeat("[", 128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), (JsonParseError{RECURSION_LIMIT, 1, 128}));
  auto too_deep_later = parse(repeat("[", 127) + "\n  [");
  ASSERT_FALSE(too_deep_later);
  EXPECT_EQ(too_deep_later.error(), (JsonParseError{RECURSION_LIMIT, 2, 3}));

  // Closing gives the level back: siblings each 127 deep with the array around them are read.
  const std::string sibling = repeat("[", 126) + repeat("]", 126);
  const std::string member = repeat("[", 125) + repeat("]", 125);
  auto siblings = parse("[" + sibling + "," + sibling + ",{\"a\":" + member + "}]");
  ASSERT_TRUE(siblings) << siblings.error().display();
  EXPECT_EQ((*siblings)[std::size_t{0}], (*siblings)[std::size_t{1}]);
  EXPECT_EQ((*siblings)[std::size_t{2}]["a"], (*siblings)[std::size_t{0}][std::size_t{0}]);
  EXPECT_TRUE((*siblings)[std::size_t{3}].is_null());
}

TEST(ParseJson, ReadsBytesAndTextAlike) {
  const std::string_view text = "[1,\"two\",{\"3\":null}]";
  auto from_text = parse_json(text);
  auto from_bytes = parse_json(std::as_bytes(std::span(text)));
  ASSERT_TRUE(from_text);
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(*from_text, *from_bytes);
  EXPECT_EQ(*from_text, JsonValue(JsonArray{1, "two", JsonObject::from_members({{"3", nullptr}})}));
}

}  // namespace
}  // namespace corvane::json
