// Cases of the reader's tests that other readers of the same grammar are checked against too:
// rejected bodies with their reasons and positions, malformed UTF-8, decoded strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::json::reader_cases {

using namespace std::string_view_literals;

inline constexpr std::string_view EOF_LIST = "EOF while parsing a list";
inline constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_STRING = "EOF while parsing a string";
inline constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EXPECTED_COLON = "expected `:`";
inline constexpr std::string_view EXPECTED_COMMA_OR_BRACKET = "expected `,` or `]`";
inline constexpr std::string_view EXPECTED_COMMA_OR_BRACE = "expected `,` or `}`";
inline constexpr std::string_view EXPECTED_IDENT = "expected ident";
inline constexpr std::string_view EXPECTED_VALUE = "expected value";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view INVALID_NUMBER = "invalid number";
inline constexpr std::string_view OUT_OF_RANGE = "number out of range";
inline constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
inline constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
inline constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
inline constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

inline constexpr std::string_view ALL_REASONS[] = {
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

inline constexpr Rejected REJECTED[] = {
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

// Decoded string content that is not well-formed UTF-8, each failing at the closing quote of a
// value and of a key. Escapes are written as JSON text.
inline constexpr std::string_view MALFORMED_UTF8[] = {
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
    // A byte above 0x7F as the first and as the last of the 16 bytes after the opening quote,
    // with ASCII around it.
    "\xFF" "abcdefghijklmnopqrstu",
    "abcdefghijklmno\x80",
    "\xC3\xA9\xC3",
    // Cut by an escape: a lead byte before one, a continuation byte after one's whole character,
    // a sequence split by one.
    "\xC3\\u00A9",
    "\\u00C3\xA9",
    "\xE2\x82\\n\xAC",
};

struct Decoded {
  std::string_view text;
  std::string_view content;
};

inline constexpr Decoded STRINGS[] = {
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
    // Around the 16 bytes after the opening quote in which a short ASCII string is taken at
    // once: its closing quote the last of them, one past them, an escaped quote among them with
    // the closing one past them, and a character of two bytes as the last two of them.
    {R"("abcdefghijklmno")", "abcdefghijklmno"},
    {R"("abcdefghijklmnop")", "abcdefghijklmnop"},
    {R"("abcdefghijklmn\"")", "abcdefghijklmn\""},
    {"\"abcdefghijklmn\xC3\xA9\"", "abcdefghijklmn\xC3\xA9"},
};

// A text far longer than the reader checks UTF-8 at once: `shift` spaces, then an array of
// `count` short strings of one- to four-byte characters in changing order and number (every
// fifth with an escape), so that characters meet the ends of the checked blocks at every
// alignment. With `fault`, the string at index `faulty` ends with those bytes.
struct LongText {
  std::string text;
  std::vector<std::string> contents;        // decoded
  std::vector<std::size_t> closing_quotes;  // the index of each string's closing quote
};

inline LongText long_text(std::size_t shift, std::size_t count,
                          std::size_t faulty = std::numeric_limits<std::size_t>::max(),
                          std::string_view fault = {}) {
  static constexpr std::string_view CHARACTERS[] = {"a", "\xC3\xA9", "\xE2\x82\xAC",
                                                    "\xF0\x9F\x98\x80"};
  LongText built;
  built.text = std::string(shift, ' ') + "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) built.text += ',';
    built.text += '"';
    std::string content;
    for (std::size_t k = 0; k <= i % 7; ++k) {
      if (i % 5 == 0 && k == 1) {
        built.text += "\\n";
        content += '\n';
      }
      const std::string_view character = CHARACTERS[(i + k * (i % 3 + 1)) % 4];
      built.text += character;
      content += character;
    }
    if (i == faulty) built.text += fault;
    built.closing_quotes.push_back(built.text.size());
    built.text += '"';
    built.contents.push_back(std::move(content));
  }
  built.text += ']';
  return built;
}

}  // namespace corvane::json::reader_cases
