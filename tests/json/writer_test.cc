// The compact writer: the exact bytes of each kind of value, the escapes, key order, doubles
// and the buffer that it writes into.
#include "corvane/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane/byte_vector.h"
#include "corvane/json/value.h"

namespace corvane::json {
namespace {

// Builds values in memory, has write_json_compact turn them into bytes, and compares those bytes
// with texts worked out here without the writer. Most tests go through written(), which lets the
// writer make the buffer and copies its contents out before the buffer is destroyed. The last two
// call the writer directly, to see a new buffer's capacity and to append to an existing one. A
// table holds single values with their exact texts, while loops cover the byte values and random
// doubles, which are read back instead.
std::string written(const JsonValue& value) {
  const ByteVector out = write_json_compact(value);
  return std::string(out.view());
}

// from_members sorts the members, so a case may list its keys in one order and expect another in
// the text.
JsonValue object(std::initializer_list<JsonObject::Member> members) {
  return JsonObject::from_members(std::vector<JsonObject::Member>(members));
}

struct WriteCase {
  std::string name;
  JsonValue value;
  std::string bytes;
};

std::vector<WriteCase> write_cases() {
  constexpr double INF = std::numeric_limits<double>::infinity();
  // Longer than the 128 bytes a new buffer reserves, so writing the key alone has to grow it.
  const std::string long_key(200, 'k');
  // An integral double keeps ".0", which tells 1.0 from the integer 1, and infinities and NaN
  // become null because JSON has no number for them. -2147483647 - 1 is spelled that way because
  // 2147483648 does not fit in a 32-bit int. Expected texts with bytes such as \xc3 use ordinary
  // literals, since a raw string literal would keep the backslash and letters as they are.
  return {
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"unsigned zero", 0U, "0"},
      {"unsigned 32-bit maximum", 4294967295U, "4294967295"},
      {"unsigned 64-bit maximum", std::numeric_limits<std::uint64_t>::max(),
       "18446744073709551615"},
      {"minus one", -1, "-1"},
      {"signed 64-bit minimum", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"signed 64-bit maximum", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {"signed type, positive value", std::int64_t{42}, "42"},
      {"negative int", -2147483647 - 1, "-2147483648"},

      {"one half", 0.5, "0.5"},
      {"one and a quarter", 1.25, "1.25"},
      {"negative fraction", -2.75, "-2.75"},
      {"one tenth", 0.1, "0.1"},
      {"large power of ten", 1e300, "1e+300"},
      {"small exponent", 1e-7, "1e-07"},
      {"integral double keeps a fraction", 1.0, "1.0"},
      {"integral double, six digits", 123456.0, "123456.0"},
      {"double zero", 0.0, "0.0"},
      {"double negative zero", -0.0, "-0.0"},
      {"double beyond 64 bits", 1e20, "1e+20"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"positive infinity", INF, "null"},
      {"negative infinity", -INF, "null"},
      {"not-a-number", std::numeric_limits<double>::quiet_NaN(), "null"},

      {"empty string", "", R"("")"},
      {"quote, backslash, slash, tab, U+001F, U+007F, e acute",
       "\"\\/\t\x1f\x7f\xc3\xa9", "\"\\\"\\\\/\\t\\u001f\x7f\xc3\xa9\""},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"escape between runs", "ab\"cd\\ef", R"("ab\"cd\\ef")"},
      {"embedded U+0000", std::string("a\0b", 3), R"("a\u0000b")"},
      {"escape, lower-case hex", "\x1b", R"("\u001b")"},
      {"four-byte character", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"bytes that are not UTF-8 pass as they are", "\xff\x80", "\"\xff\x80\""},

      {"empty array", JsonArray{}, "[]"},
      {"empty object", JsonObject{}, "{}"},
      {"array of every kind",
       JsonArray{nullptr, true, 7U, -7, 2.5, "s", JsonArray{}, JsonObject{}},
       R"([null,true,7,-7,2.5,"s",[],{}])"},
      {"nested arrays", JsonArray{JsonArray{JsonArray{1}, JsonArray{}}, 2}, "[[[1],[]],2]"},
      {"nested objects",
       object({{"a", object({{"b", object({{"c", JsonArray{1, object({{"d", nullptr}})}}})}})}}),
       R"({"a":{"b":{"c":[1,{"d":null}]}}})"},
      {"the answer, data given first",
       object({{"data", JsonArray{object({{"url", "https://x.test/i.png"}})}},
               {"created", 1700000000U}}),
       R"({"created":1700000000,"data":[{"url":"https://x.test/i.png"}]})"},
      {"the answer, created given first",
       object({{"created", 1700000000U},
               {"data", JsonArray{object({{"url", "https://x.test/i.png"}})}}}),
       R"({"created":1700000000,"data":[{"url":"https://x.test/i.png"}]})"},
      {"keys that need escapes", object({{"a\"b", 1}, {"\n", 2}, {"\x01", 3}}),
       R"({"\u0001":3,"\n":2,"a\"b":1})"},
      {"prefixes sort first", object({{"ab", 3}, {"b", 4}, {"a", 2}, {"", 1}, {"aa", 5}}),
       R"({"":1,"a":2,"aa":5,"ab":3,"b":4})"},
      {"keys compare as unsigned bytes",
       object({{"\xc3\xa9", 4}, {"z", 2}, {"\x7f", 3}, {"Z", 1}, {"\xf0\x9f\x98\x80", 5}}),
       "{\"Z\":1,\"z\":2,\"\x7f\":3,\"\xc3\xa9\":4,\"\xf0\x9f\x98\x80\":5}"},
      {"long key", object({{long_key, 0}}), "{\"" + long_key + "\":0}"},
  };
}

TEST(WriteJsonCompact, WritesExactBytes) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.value), c.bytes);
  }
}

// The escape of every byte 0x00-0x1F, worked out apart from the writer's own table.
TEST(WriteJsonCompact, EscapesEveryControlByte) {
  for (int byte = 0; byte < 0x20; ++byte) {
    std::string expected;
    switch (byte) {
      case 0x08: expected = "\\b"; break;
      case 0x09: expected = "\\t"; break;
      case 0x0A: expected = "\\n"; break;
      case 0x0C: expected = "\\f"; break;
      case 0x0D: expected = "\\r"; break;
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(byte));
        expected = hex;
      }
    }
    SCOPED_TRACE(byte);
    // Built by count, so that byte 0 becomes content and not the end of the string.
    const std::string content(1, static_cast<char>(byte));
    EXPECT_EQ(written(content), "\"" + expected + "\"");
    EXPECT_EQ(written("x" + content + "y"), "\"x" + expected + "y\"");
  }
}

TEST(WriteJsonCompact, WritesEveryOtherByteAsItIs) {
  std::string content;
  // The counter is an int because an 8-bit one could never pass 0xFF and end the loop. The 222
  // bytes kept include 0x7F and lone bytes above it, which are not UTF-8 but are written
  // unchanged.
  for (int byte = 0x20; byte <= 0xFF; ++byte) {
    if (byte != '"' && byte != '\\') content.push_back(static_cast<char>(byte));
  }
  EXPECT_EQ(written(content), "\"" + content + "\"");
}

TEST(WriteJsonCompact, LongStringsOfEscapesGrowTheBuffer) {
  // Each quote doubles, so the output is 300 * 2 + 2 = 602 bytes, far past the first reservation.
  std::string quotes(300, '"');
  std::string expected = "\"";
  for (int i = 0; i < 300; ++i) expected += "\\\"";
  expected += "\"";
  EXPECT_EQ(written(quotes), expected);

  std::string mixed;
  std::string mixed_expected = "\"";
  for (int i = 0; i < 100; ++i) {
    // Four bytes become nine, alternating copied runs with escapes: 902 bytes in all with the
    // quotes.
    mixed += "abc\x01";
    mixed_expected += "abc\\u0001";
  }
  mixed_expected += "\"";
  EXPECT_EQ(written(mixed), mixed_expected);
}

// Every finite double, drawn from random bit patterns, is written as a JSON number that
// reads back as the same double and carries a fraction or an exponent.
TEST(WriteJsonCompact, DoublesAreValidNumbersThatReadBackExactly) {
  const std::regex json_number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  std::mt19937_64 random(20240611);
  int checked = 0;
  while (checked < 20000) {
    // Random bits spread the values over the whole range of exponents, negative values and
    // subnormals included. About one draw in 2048 is an infinity or NaN and is skipped without
    // being counted.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    ++checked;
    const std::string text = written(value);
    SCOPED_TRACE(text);
    ASSERT_TRUE(std::regex_match(text, json_number));
    // The integer text 1 would match the pattern and read back as 1.0, so the fraction or exponent
    // needs its own check.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos);
    double back = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(error, std::errc());
    ASSERT_EQ(end, text.data() + text.size());
    // Compared as bits because 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value));
  }
}

TEST(WriteJsonCompact, NewBufferHas128BytesReserved) {
  const ByteVector tiny = write_json_compact(JsonValue(0));
  EXPECT_EQ(tiny.view(), "0");
  EXPECT_EQ(tiny.capacity(), 128U);

  const ByteVector empty_object = write_json_compact(JsonObject{});
  EXPECT_EQ(empty_object.capacity(), 128U);

  // A value longer than the reservation grows the buffer and is written whole.
  const std::string content(500, 'a');
  const ByteVector large = write_json_compact(content);
  EXPECT_EQ(large.view(), "\"" + content + "\"");
  // 502 bytes are written; how far the buffer grows is left open, so only the lower bound is
  // checked.
  EXPECT_GE(large.capacity(), large.size());
}

TEST(WriteJsonCompact, AppendsAfterWhatTheBufferHolds) {
  ByteVector out;
  out.append("x=");
  write_json_compact(JsonArray{1, "a"}, out);
  // Nothing is put between two values: the null follows the closing bracket directly, and a caller
  // that wants a separator has to append it.
  write_json_compact(nullptr, out);
  EXPECT_EQ(out.view(), R"(x=[1,"a"]null)");
}

}  // namespace
}  // namespace corvane::json
