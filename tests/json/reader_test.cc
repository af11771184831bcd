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

namespace corvane::json {

// How a failed expectation shows an error (internal, as other test files may show it their way).
static void PrintTo(const JsonParseError& error, std::ostream* out) {
  *out << '"' << error.display() << '"';
}

namespace {

using namespace std::string_view_literals;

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

constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_COMMA_OR_BRACKET = "expected `,` or `]`";
constexpr std::string_view EXPECTED_COMMA_OR_BRACE = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

constexpr std::string_view ALL_REASONS[] = {
    EOF_LIST,
    EOF_OBJECT,
    EOF_STRING,
    EOF_VALUE,
    EXPECTED_COLON,
    EXPECTED_COMMA_OR_BRACKET,
    EXPECTED_COMMA_OR_BRACE,
    EXPECTED_IDENT,
    EXPECTED_VALUE,
    INVALID_ESCAPE,
    INVALID_NUMBER,
    OUT_OF_RANGE,
    INVALID_UNICODE,
    CONTROL_CHARACTER,
    KEY_MUST_BE_STRING,
    LONE_SURROGATE,
    TRAILING_COMMA,
    TRAILING_CHARACTERS,
    END_OF_HEX_ESCAPE,
    RECURSION_LIMIT,
};

struct Rejected {
  std::string_view text;
  std::string_view reason;
  std::uint64_t line;
  std::uint64_t column;
};

constexpr Rejected REJECTED[] = {
    // Empty bodies, whitespace and the top level.
    {"", EOF_VALUE, 1, 0},
    {"\n", EOF_VALUE, 2, 0},
    {"   ", EOF_VALUE, 1, 3},
    {"\xEF\xBB\xBF{}", EXPECTED_VALUE, 1, 1},  // a byte-order mark is no whitespace
    {"\f1", EXPECTED_VALUE, 1, 1},
    {"\v1", EXPECTED_VALUE, 1, 1},
    {"\xC2\xA0[]", EXPECTED_VALUE, 1, 1},  // nor is a non-ASCII space
    {"1 \f", TRAILING_CHARACTERS, 1, 3},
    {"{}x", TRAILING_CHARACTERS, 1, 3},
    {"nulls", TRAILING_CHARACTERS, 1, 5},
    {"truefalse", TRAILING_CHARACTERS, 1, 5},
    {"1 2", TRAILING_CHARACTERS, 1, 3},
    {"{\"a\":1}{}", TRAILING_CHARACTERS, 1, 8},
    {"[]]", TRAILING_CHARACTERS, 1, 3},
    {"\"a\" \"b\"", TRAILING_CHARACTERS, 1, 5},
    {"0x10", TRAILING_CHARACTERS, 1, 2},
    {"1.5.3", TRAILING_CHARACTERS, 1, 4},
    {"[1]\0"sv, TRAILING_CHARACTERS, 1, 4},

    // Where a value is due.
    {"+1", EXPECTED_VALUE, 1, 1},
    {".5", EXPECTED_VALUE, 1, 1},
    {"]", EXPECTED_VALUE, 1, 1},
    {"}", EXPECTED_VALUE, 1, 1},
    {",", EXPECTED_VALUE, 1, 1},
    {"NaN", EXPECTED_VALUE, 1, 1},
    {"Infinity", EXPECTED_VALUE, 1, 1},
    {"True", EXPECTED_VALUE, 1, 1},
    {"'a'", EXPECTED_VALUE, 1, 1},
    {"/* */ 1", EXPECTED_VALUE, 1, 1},
    {"\xC3\xA9", EXPECTED_VALUE, 1, 1},
    {"[,1]", EXPECTED_VALUE, 1, 2},
    {"[1,,2]", EXPECTED_VALUE, 1, 4},
    {"{\"a\":}", EXPECTED_VALUE, 1, 6},

    // Literals.
    {"nul", EOF_VALUE, 1, 3},
    {"t", EOF_VALUE, 1, 1},
    {"fals", EOF_VALUE, 1, 4},
    {"nulx", EXPECTED_IDENT, 1, 4},
    {"tRue", EXPECTED_IDENT, 1, 2},
    {"nil", EXPECTED_IDENT, 1, 2},
    {"falsy", EXPECTED_IDENT, 1, 5},
    {"[tru]", EXPECTED_IDENT, 1, 5},

    // Numbers.
    {"01", INVALID_NUMBER, 1, 2},
    {"00", INVALID_NUMBER, 1, 2},
    {"-01", INVALID_NUMBER, 1, 3},
    {"-", EOF_VALUE, 1, 1},
    {"[-]", INVALID_NUMBER, 1, 3},
    {"-a", INVALID_NUMBER, 1, 2},
    {"--1", INVALID_NUMBER, 1, 2},
    {"-Infinity", INVALID_NUMBER, 1, 2},
    {"1.", EOF_VALUE, 1, 2},
    {"1.e5", INVALID_NUMBER, 1, 3},
    {"1.x", INVALID_NUMBER, 1, 3},
    {"1ex", INVALID_NUMBER, 1, 3},
    {"1e", EOF_VALUE, 1, 2},
    {"1e+", EOF_VALUE, 1, 3},
    {"1E-", EOF_VALUE, 1, 3},
    {"1e-x", INVALID_NUMBER, 1, 4},
    {"1E+-1", INVALID_NUMBER, 1, 4},
    {"[1x]", EXPECTED_COMMA_OR_BRACKET, 1, 3},

    // Out of range: at the number's last byte when the value is too large, at the exponent digit
    // that passes 2147483647 when the exponent is.
    {"1e309", OUT_OF_RANGE, 1, 5},
    {"2e308", OUT_OF_RANGE, 1, 5},
    {"-1e309", OUT_OF_RANGE, 1, 6},
    {"10e308", OUT_OF_RANGE, 1, 6},
    {"[1e309]", OUT_OF_RANGE, 1, 6},
    {"1e99999999999", OUT_OF_RANGE, 1, 12},
    {"[1e2147483648]", OUT_OF_RANGE, 1, 13},
    {"[1e21474836470]", OUT_OF_RANGE, 1, 14},
    {"1e2147483647", OUT_OF_RANGE, 1, 12},
    {"-0.5e99999999999", OUT_OF_RANGE, 1, 15},
    // 22 integer digits keep 20 and add 2 to the exponent: 1e19 × 1e290 is infinite.
    {"1000000000000000000000e288", OUT_OF_RANGE, 1, 26},
    // Below the midpoint between the largest double and 2^1024, so correctly rounded it is the
    // largest double; but the double nearest 10^292 is 1.3e-17 above it, which lifts the product
    // 17976931348623158 × 1e292 over the midpoint, to infinity.
    {"1.7976931348623158e308", OUT_OF_RANGE, 1, 22},

    // Strings.
    {"\"a\n\"", CONTROL_CHARACTER, 2, 0},
    {"\"\t\"", CONTROL_CHARACTER, 1, 2},
    {"\"\r\"", CONTROL_CHARACTER, 1, 2},
    {"\"\0\""sv, CONTROL_CHARACTER, 1, 2},
    {"\"abc", EOF_STRING, 1, 4},
    {"\"", EOF_STRING, 1, 1},
    {"\"\\", EOF_STRING, 1, 2},
    {"\"\\x\"", INVALID_ESCAPE, 1, 3},
    {"\"\\U0041\"", INVALID_ESCAPE, 1, 3},
    {"\"\\'\"", INVALID_ESCAPE, 1, 3},
    {"\"\\0\"", INVALID_ESCAPE, 1, 3},
    {"\"\\u12G4\"", INVALID_ESCAPE, 1, 7},
    {"\"\\uG000\"", INVALID_ESCAPE, 1, 7},  // all four bytes are read, the fourth is at fault
    {"\"\\u123\"", INVALID_ESCAPE, 1, 7},   // the closing quote is the fourth byte
    {"\"\\u12", EOF_STRING, 1, 5},
    {"\"\\u12\"", EOF_STRING, 1, 6},  // three bytes remain, fewer than four
    {"\"\\u", EOF_STRING, 1, 3},
    {"\"\\uDC00\"", LONE_SURROGATE, 1, 7},
    {"\"\\uDFFF\"", LONE_SURROGATE, 1, 7},
    {"\"\\uD800\"", END_OF_HEX_ESCAPE, 1, 8},
    {"\"\\uD800x\"", END_OF_HEX_ESCAPE, 1, 8},
    {"\"\\uD800\\n\"", END_OF_HEX_ESCAPE, 1, 9},
    {"\"\\uD800\\u0041\"", LONE_SURROGATE, 1, 13},
    {"\"\\uD800\\uD800\"", LONE_SURROGATE, 1, 13},
    {"\"\\uDBFF\\uE000\"", LONE_SURROGATE, 1, 13},
    {"\"\\uD800\\uDC0G\"", INVALID_ESCAPE, 1, 13},
    {"\"\\uD800", EOF_STRING, 1, 7},
    {"\"\\uD800\\", EOF_STRING, 1, 8},
    {"\"\\uD800\\u", EOF_STRING, 1, 9},
    {"\"\\uD800\\uDC0", EOF_STRING, 1, 12},
    {"\"\xC3\x28\"", INVALID_UNICODE, 1, 4},
    {"\"\xED\xA0\x80\"", INVALID_UNICODE, 1, 5},
    // Malformed UTF-8 is reported at the closing quote; an error met before it comes first.
    {"\"\xC3\x28\\x\"", INVALID_ESCAPE, 1, 5},
    {"\"\xFF\t\"", CONTROL_CHARACTER, 1, 3},
    {"\"\xFF", EOF_STRING, 1, 2},

    // Arrays.
    {"[1,]", TRAILING_COMMA, 1, 4},
    {"[1, ]", TRAILING_COMMA, 1, 5},
    {"[1 2]", EXPECTED_COMMA_OR_BRACKET, 1, 4},
    {"[1:2]", EXPECTED_COMMA_OR_BRACKET, 1, 3},
    {"[1}", EXPECTED_COMMA_OR_BRACKET, 1, 3},
    {"[1", EOF_LIST, 1, 2},
    {"[", EOF_LIST, 1, 1},
    {"[ ", EOF_LIST, 1, 2},
    {"[1,", EOF_VALUE, 1, 3},

    // Objects.
    {"{\"a\":1,}", TRAILING_COMMA, 1, 8},
    {"{\"a\":1, }", TRAILING_COMMA, 1, 9},
    {"{\"a\" 1}", EXPECTED_COLON, 1, 6},
    {"{\"a\",1}", EXPECTED_COLON, 1, 5},
    {"{1:2}", KEY_MUST_BE_STRING, 1, 2},
    {"{a:1}", KEY_MUST_BE_STRING, 1, 2},
    {"{'a':1}", KEY_MUST_BE_STRING, 1, 2},
    {"{,}", KEY_MUST_BE_STRING, 1, 2},
    {"{\"a\":1,2}", KEY_MUST_BE_STRING, 1, 8},
    {"{\"a\":1 \"b\":2}", EXPECTED_COMMA_OR_BRACE, 1, 8},
    {"{\"a\":1]", EXPECTED_COMMA_OR_BRACE, 1, 7},
    {"{\"a\"", EOF_OBJECT, 1, 4},
    {"{", EOF_OBJECT, 1, 1},
    {"{\"a\":1", EOF_OBJECT, 1, 6},
    {"{\"a\":", EOF_VALUE, 1, 5},
    {"{\"a\":1,", EOF_VALUE, 1, 7},
    {"{\"a\\x\":1}", INVALID_ESCAPE, 1, 5},  // keys follow the string rules
    {"{\"a\n\":1}", CONTROL_CHARACTER, 2, 0},
    {"{\"\\uDC00\":1}", LONE_SURROGATE, 1, 8},
    {"{\"\xC3\":1}", INVALID_UNICODE, 1, 4},

    // Lines and columns: only a line feed ends a line, a carriage return is a byte of its line,
    // and a multi-byte character counts as its bytes.
    {"{\n  \"a\" 1\n}", EXPECTED_COLON, 2, 7},
    {"[\r\n1,\r\n]", TRAILING_COMMA, 3, 1},
    {"\r\r1 x", TRAILING_CHARACTERS, 1, 5},
    {"[\r1,\r]", TRAILING_COMMA, 1, 6},
    {"\r\n\r\nx", EXPECTED_VALUE, 3, 1},
    {"[1,\n  ", EOF_VALUE, 2, 2},
    {"{\n", EOF_OBJECT, 2, 0},
    {"\n\n\"\\q\"", INVALID_ESCAPE, 3, 3},
    {"\"\xE6\x97\xA5\xE6\x9C\xAC\" x", TRAILING_CHARACTERS, 1, 10},
    {"[\"\xC3\xA9\",\n\"\xE2\x82\xAC\" x]", EXPECTED_COMMA_OR_BRACKET, 2, 7},
    {"{\"\xF0\x9F\x98\x80\":\n\n  tRue}", EXPECTED_IDENT, 3, 4},
};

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

// Decoded string content that is not well-formed UTF-8, each failing at the closing quote of a
// value and of a key. Escapes are written as JSON text.
constexpr std::string_view MALFORMED_UTF8[] = {
    // Not UTF-8 at all, or a lone continuation byte.
    "\xC3\x28",
    "\xFF",
    "\xFE",
    "\x80",
    "\xBF",
    "\xF0\x9F\x98\x80\x80",
    // Encoded surrogates.
    "\xED\xA0\x80",
    "\xED\xBF\xBF",
    // Overlong forms.
    "\xC0\x80",
    "\xC1\xBF",
    "\xE0\x80\x80",
    "\xE0\x9F\xBF",
    "\xF0\x80\x80\x80",
    "\xF0\x8F\xBF\xBF",
    // Above U+10FFFF.
    "\xF4\x90\x80\x80",
    "\xF5\x80\x80\x80",
    "\xF8\x88\x80\x80\x80",
    // Truncated at the quote.
    "\xC3",
    "\xE2\x82",
    "\xF0\x9F\x98",
    "abcdefghijklm\xC3",
    "\xC3\xA9\xC3",
    // Cut by an escape: a lead byte before one, a continuation byte after one's whole character,
    // a sequence split by one.
    "\xC3\\u00A9",
    "\\u00C3\xA9",
    "\xE2\x82\\n\xAC",
};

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

struct Decoded {
  std::string_view text;
  std::string_view content;
};

constexpr Decoded STRINGS[] = {
    {R"("")", ""},
    {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
    {R"("\u0000")", "\0"sv},
    {R"("a\u0000b")", "a\0b"sv},
    {R"("\u0041\u00e9\u00E9\u20AC\uFFFF")", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
    {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
    {R"("\uD800\uDC00")", "\xF0\x90\x80\x80"},
    {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
    {"\"\x7F \xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF\"",
     "\x7F \xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF"},
    {"\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"\"\xC3\xA9\\u00e9\xC3\xA9\"", "\xC3\xA9\xC3\xA9\xC3\xA9"},
    {R"("plain text longer than one word, with 'quotes' and {braces}")",
     "plain text longer than one word, with 'quotes' and {braces}"},
    {R"("a long run before an escape\nand a long run after it, \"quoted\"\\")",
     "a long run before an escape\nand a long run after it, \"quoted\"\\"},
    {"\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE5\xAD\x97\"",
     "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE5\xAD\x97"},
};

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
      {"-1", JsonValue::from_signed(-1)},
      {"-9223372036854775807", JsonValue::from_signed(-9223372036854775807)},
      {"-9223372036854775808", JsonValue::from_signed(std::numeric_limits<std::int64_t>::min())},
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
