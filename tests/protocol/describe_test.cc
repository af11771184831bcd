// The texts inside the record readers' errors: found values, quoted strings, short doubles.
#include "../../protocol/src/describe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace corvane::protocol {
namespace {

using namespace std::string_view_literals;

// Pins the exact texts that go into error messages, since a reader of the message has nothing else
// to tell values apart by. Tables pair an input with its expected text for short_double, quoted
// and describe, and a loop over each compares them under a trace that names the failing row. The
// is_printable checks cover the rule that decides which characters a quoted string shows as they
// are.
struct DoubleCase {
  double value;
  std::string_view text;
};

// Decimal exponents from -5 to 15 are written plainly and others with an exponent: 0.000012345 is
// 1.2345e-5 and stays plain, while 0.0000012345 becomes 1.2345e-6. Plain whole numbers keep a
// ".0", which tells 1.0 from the integer 1. A positive exponent carries its plus sign.
constexpr DoubleCase SHORT_DOUBLES[] = {
    {1500.0, "1500.0"},
    {1.0, "1.0"},
    {100.0, "100.0"},
    {1e15, "1000000000000000.0"},  // the largest exponent in plain form
    {1.5, "1.5"},
    {12.25, "12.25"},
    {123456.789, "123456.789"},
    {0.5, "0.5"},
    {0.1 + 0.2, "0.30000000000000004"},
    {0.00001, "0.00001"},  // the smallest exponent in plain form
    {0.000012345, "0.000012345"},
    {1e16, "1e+16"},
    {1.5e300, "1.5e+300"},
    {1e100, "1e+100"},
    {0.000001, "1e-6"},
    {0.0000012345, "1.2345e-6"},
    {2.5e-70, "2.5e-70"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {-1.5, "-1.5"},
    {-1500.0, "-1500.0"},
    {-0.00001, "-0.00001"},
    {-1e16, "-1e+16"},
    {1.2345678901234568e+17, "1.2345678901234568e+17"},
    {5e-324, "5e-324"},  // the smallest subnormal
    {1.7976931348623157e+308, "1.7976931348623157e+308"},
    {std::numeric_limits<double>::infinity(), "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), "NaN"},
};

TEST(ShortDouble, WritesShortestDigitsPlainOrWithExponent) {
  for (const DoubleCase& c : SHORT_DOUBLES) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(short_double(c.value), c.text);
  }
}

struct QuoteCase {
  std::string_view text;
  std::string_view quoted;
};

constexpr QuoteCase QUOTED_STRINGS[] = {
    {"", R"("")"},
    {"plain text", R"("plain text")"},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(C:\dir\)", R"("C:\\dir\\")"},
    {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
    {"a\0b"sv, R"("a\0b")"},
    {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
    {"\x7f", R"("\u{7f}")"},
    {"\u0080\u0085\u009f", R"("\u{80}\u{85}\u{9f}")"},               // C1 controls
    {"\u00a0\u00e9 \u5e73\u53f0", "\"\u00a0\u00e9 \u5e73\u53f0\""},  // printable text kept
    {"\U0001f600", "\"\U0001f600\""},
    {"\u200b\u202e\u2028\u2029\ufeff\u00ad", R"("\u{200b}\u{202e}\u{2028}\u{2029}\u{feff}\u{ad}")"},
    {"\U000e0041", R"("\u{e0041}")"},  // a tag character
    // Bytes that are not well-formed UTF-8 show as \x and the byte.
    {"\xff", R"("\xff")"},
    {"a\xc3", R"("a\xc3")"},                        // cut-off sequence
    {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form of '/'
    {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
    {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
    {"\x80z", R"("\x80z")"},                        // stray continuation byte
};

TEST(Quoted, EscapesQuotesBackslashesAndWhatIsNotPrintable) {
  for (const QuoteCase& c : QUOTED_STRINGS) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoted(c.text), c.quoted);
  }
}

TEST(Quoted, AppendsToWhatIsThere) {
  std::string out = "string ";
  append_quoted(out, "x");
  EXPECT_EQ(out, R"(string "x")");
}

// Several values sit at the edge of a range: U+009F is the last C1 control and U+00A0 the first
// character after it, and U+E007F is refused while U+E0080 passes.
TEST(IsPrintable, ControlsSeparatorsAndFormatCharactersAreNot) {
  for (char32_t c : {U'\0', U'\x1f', U'\x7f', U'\x80', U'\x9f', U'\u2028', U'\u200d', U'\u2066',
                     U'\ufffb', U'\U000110bd', U'\U000e007f'}) {
    // The cast makes the trace print the code point as a number.
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_FALSE(is_printable(c));
  }
  for (char32_t c : {U' ', U'~', U'\xa0', U'\xae', U'\u200a', U'\u2010', U'\u5e73', U'\ufffd',
                     U'\U0001f600', U'\U000e0080', U'\U0010ffff'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_TRUE(is_printable(c));
  }
}

struct DescribeCase {
  json::JsonValue value;
  std::string_view description;
};

TEST(Describe, NamesTheFoundValue) {
  // The integer rows reach both ends, the largest unsigned and the smallest signed 64-bit value.
  // Strings get the same escapes as quoted, while arrays and objects are named by kind alone,
  // whatever they hold.
  const DescribeCase cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {0, "integer `0`"},
      {-1, "integer `-1`"},
      {std::numeric_limits<std::uint64_t>::max(), "integer `18446744073709551615`"},
      {std::numeric_limits<std::int64_t>::min(), "integer `-9223372036854775808`"},
      {1.5, "floating point `1.5`"},
      {1.0, "floating point `1.0`"},
      {"a\"b\\", R"(string "a\"b\\")"},
      {"", R"(string "")"},
      {json::JsonArray{}, "sequence"},
      {json::JsonArray{1, 2}, "sequence"},
      {json::JsonObject{}, "map"},
  };
  for (const DescribeCase& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(describe(c.value), c.description);
  }
}

}  // namespace
}  // namespace corvane::protocol
