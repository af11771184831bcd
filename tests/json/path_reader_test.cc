// The path-only reader against the document reader: the same error for every rejected text, and
// for every accepted one the string that parse_json's document gives by lenient indexing.
#include "corvane/json/path_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "reader_cases.h"

namespace corvane::json {

static void PrintTo(const JsonParseError& error, std::ostream* out) {
  *out << '"' << error.display() << '"';
}

namespace {

using namespace reader_cases;

constexpr PathStep IMAGE_PATH[] = {
    PathStep::member("output"),  PathStep::member("choices"), PathStep::first_element(),
    PathStep::member("message"), PathStep::member("content"), PathStep::first_element(),
    PathStep::member("image"),
};

// The same walk on the document, by the value model's lenient indexing.
const std::string* walk(const JsonValue& value, std::span<const PathStep> path) {
  const JsonValue* at = &value;
  for (const PathStep& step : path)
    at = step.kind == PathStep::Kind::Member ? &(*at)[step.key] : &(*at)[std::size_t{0}];
  return at->if_string();
}

// Reads `text` from a heap buffer of exactly its size with both readers and compares them. The
// found string is looked at before the buffer goes, as it may be a view into the text.
void expect_same(std::string_view text, std::span<const PathStep> path = IMAGE_PATH) {
  SCOPED_TRACE(testing::PrintToString(std::string(text)));
  std::vector<std::byte> bytes(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
  const std::span<const std::byte> view(bytes);
  auto document = parse_json(view);
  auto found = read_string_at(view, path);
  if (!document) {
    ASSERT_FALSE(found) << "accepted: " << testing::PrintToString(std::string(found->content()));
    EXPECT_EQ(found.error(), document.error());
    return;
  }
  ASSERT_TRUE(found) << found.error().display();
  const std::string* expected = walk(*document, path);
  ASSERT_EQ(found->found(), expected != nullptr);
  if (expected != nullptr) {
    EXPECT_EQ(found->content(), *expected);
  }
}

// `inner` placed where the walk looks for the image, and beside it where it does not.
std::string at_image(std::string_view inner) {
  return R"({"output":{"choices":[{"message":{"content":[{"image":)" + std::string(inner) +
         R"(}]}}]}})";
}
std::string off_path(std::string_view inner) {
  return R"({"output":{"choices":[{"message":{"content":[{"image":"a","x":)" +
         std::string(inner) + R"(}]}}]}})";
}

// Off the path a \u escape's four digits are tested at once unless they may be a surrogate:
// every byte at the edges of the digits' classes (and with its top bit set), at each of the four
// places, in escapes that are and are not surrogates, in either case.
TEST(ReadStringAt, UnicodeEscapesOffThePathAsParseJsonReadsThem) {
  constexpr unsigned char EDGES[] = {'/', '0', '9', ':', '@', 'A', 'F', 'G', '`', 'a', 'f', 'g',
                                     'd', 'D', 0x00, 0x7F, 0x80, 0xB0, 0xC6, 0xE1, 0xE4, 0xFF};
  for (const std::string_view unit : {"0000", "00e9", "FFFF", "d7ff", "D800", "dbff", "Dc00",
                                      "dfff", "E000", "e000"}) {
    for (std::size_t place = 0; place < 4; ++place) {
      for (const unsigned char edge : EDGES) {
        std::string digits(unit);
        digits[place] = static_cast<char>(edge);
        for (const std::string_view after : {"", "\\udc00", "\\ud800"}) {
          std::string string = "\"x\\u";
          string.append(digits).append(after).append("y\"");
          expect_same(off_path(string));
          expect_same(R"({"x":{)" + string + ":1}}");
        }
      }
    }
  }
}

TEST(ReadStringAt, RejectsAsParseJsonDoes) {
  for (const Rejected& c : REJECTED) {
    expect_same(c.text);
    expect_same(at_image(c.text));
    expect_same(off_path(c.text));
  }
  for (const std::string_view content : MALFORMED_UTF8) {
    const std::string string = "\"" + std::string(content) + "\"";
    expect_same(string, {});
    expect_same(at_image(string));
    expect_same(off_path(string));
    // As a key on the path, which is decoded to be compared, and as one off it.
    expect_same(R"({"output":{)" + string + ":1}}");
    expect_same(R"({"x":{)" + string + ":1}}");
  }
}

// Long texts, whose UTF-8 is checked a block at a time: the strings off the path, read without
// being decoded, are checked as parse_json checks them, wherever a block ends.
TEST(ReadStringAt, ChecksLongTextsAsParseJsonDoes) {
  const LongText layout = long_text(0, 6000);
  const std::size_t near = static_cast<std::size_t>(
      std::lower_bound(layout.closing_quotes.begin(), layout.closing_quotes.end(), 32 * 1024) -
      layout.closing_quotes.begin());
  for (std::size_t shift = 0; shift < 4; ++shift) {
    expect_same(at_image(long_text(shift, near + 3).text));
    for (const std::string_view fault : {"\xC3", "\xED\xA0\x80", "\xF0\x9F\x98"}) {
      for (std::size_t faulty = near - 3; faulty <= near + 3; ++faulty) {
        const std::string text = long_text(shift, faulty + 3, faulty, fault).text;
        expect_same(off_path(text));
        expect_same(at_image(text));
      }
    }
  }
}

// Numbers off the path are checked without their value where their range cannot matter: long
// integer parts on either side of the digit count where that stops, and the forms beside it.
TEST(ReadStringAt, NumbersOffThePathKeepTheirRangeErrors) {
  for (std::size_t digits = 295; digits <= 312; ++digits) {
    for (const char lead : {'1', '9'}) {
      const std::string integer = std::string(1, lead) + std::string(digits - 1, '0');
      for (const std::string& number :
           {integer, "-" + integer, integer + ".5", "-" + integer + ".25e-3", integer + "e0",
            integer + "0x", "[" + integer + ",1]"}) {
        expect_same(number);
        expect_same(off_path(number));
        expect_same(at_image(number));
      }
    }
  }
}

// Numbers skipped off the path end where parse_json ends them, at every length of their digit
// runs and whichever byte follows.
TEST(ReadStringAt, SkippedDigitRunsEndAsParseJsonEndsThem) {
  constexpr std::string_view DIGITS = "12345678901234567890123";
  for (std::size_t length = 1; length <= DIGITS.size(); ++length) {
    const std::string digits(DIGITS.substr(0, length));
    for (const std::string_view after : {"", "]", ":", "/", "\xB5", ".", ".x", ".5", "e"}) {
      for (const std::string& number : {digits, "-" + digits + ".0" + digits}) {
        const std::string text = number + std::string(after);
        expect_same(off_path(text));
        expect_same("[" + text);
        // After a number with a fraction and with at least 16 bytes from the number on, where
        // short numbers are taken in one load.
        expect_same("[0.5," + text + ",0,0,0,0,0,0,0,0]");
      }
    }
  }
}

// The forms beside the one a short number is taken in (a sign, an integer part without a leading
// zero, a fraction, no exponent), each followed by every kind of byte, and long enough or not to
// reach the end of the 16 bytes read at once: they end, or fail, where parse_json says. Each
// comes after a number with a fraction, in an array and in an object, as only then is the load
// tried first.
TEST(ReadStringAt, ShortNumbersEndAsParseJsonEndsThem) {
  for (const std::string_view number :
       {"0", "-0", "7", "-7", "0.5", "-0.25", "00", "-00", "01", "-01.5", "-", "--1", "-.5", "1.",
        "1..5", "1.5.5", "1.e5", "1e5", "-1.5E+2", "0.0e0", "123456789012345", "-12345678901234",
        "1234567890123456", "-123456789012345", "1234567.1234567", "1234567.12345678",
        "123456789012345.6", "12345678901234.", "-1234567890123.4"}) {
    for (const std::string_view after : {"", " ", "]", ",", "e", "E", ".", "-", "x", "\x01", "\xC3"}) {
      const std::string text = std::string(number) + std::string(after);
      expect_same("[-1.5," + text + ",0,0,0,0,0,0,0,0]");
      expect_same(R"({"a":0.25,"b":)" + text + R"(,"c":[0,0,0,0,0,0,0,0]})");
      expect_same("[0.5," + text);
      expect_same(off_path(text));
      // The number the text's last bytes, with and without 16 bytes from its start.
      expect_same(std::string(16, ' ') + text);
      expect_same(text + std::string(16 - std::min<std::size_t>(text.size(), 16), ' '));
    }
  }
}

// Long arrays of numbers, whose elements after the second the path reader may take as a run
// 64 bytes at a time: each byte changed to one that matters to numbers or to the array, each
// byte dropped, and the text cut at each byte give what parse_json says, off the path and at the
// top. Among the elements, the forms the run takes (signs, leading zeros, fractions) and beside
// them one it leaves to the byte-wise scan (an exponent), and elements too long for a run.
TEST(ReadStringAt, RunsOfNumbersEndAndFailAsParseJsonSays) {
  const std::string numbers =
      "-0.4426416,7,0,-0,123.5,10,-95.61170,0.0,3,-2.788707,48,-0.0363583,1.5e3,905,-7.041440,"
      "2,0.25,-1,64,-72.37044,6,-0.2893439,11,0,8.5,-33.30265,4096,-5.650773,9,0.75";
  constexpr std::string_view BYTES = "0159-.,eE+ ]x\"";
  const auto check = [](const std::string& elements) {
    expect_same(off_path("[" + elements + "]"));
    expect_same("[" + elements + "]", {});
    // After the run, a key on the path: the run leaves the walk where it was.
    expect_same(R"({"output":{"choices":[{"message":{"content":[{"n":[)" + elements +
                R"(],"image":"b"}]}}]}})");
  };
  check(numbers);
  // Elements longer than 64 bytes, one of them beyond a double's range.
  for (const std::string& longer :
       {std::string(70, '7'), "-" + std::string(130, '1') + ".5", std::string(400, '9')}) {
    check(numbers + "," + longer + "," + numbers);
  }
  // Each form, valid or not, moved over every place in the 64 bytes the run reads at once (by the
  // length of a padding element before it), so that it meets their ends.
  for (const std::string_view form :
       {"5.25", "-0", "0", "-7.5", "5.", ".5", "-", "-.5", "1..5", "1.5.5", "00", "-01", "0.0",
        "1-2", "", "5,", "1e5", "x"}) {
    for (std::size_t pad = 1; pad <= 70; ++pad) {
      check("0,0," + std::string(pad, '1') + "," + std::string(form) + "," + numbers);
    }
    if (testing::Test::HasFatalFailure()) return;
  }
  for (std::size_t at = 0; at < numbers.size(); ++at) {
    for (const char byte : BYTES) {
      std::string changed = numbers;
      changed[at] = byte;
      check(changed);
    }
    check(numbers.substr(0, at) + numbers.substr(at + 1));
    expect_same("[" + numbers.substr(0, at));
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(ReadStringAt, DecodesTheStringFoundAsParseJsonDoes) {
  for (const Decoded& c : STRINGS) {
    expect_same(c.text, {});
    expect_same(at_image(c.text));
    expect_same(off_path(c.text));
  }
}

struct Walked {
  std::string_view text;
  bool found;
  std::string_view image;
};

constexpr PathStep SHORT_PATH[] = {PathStep::member("a"), PathStep::first_element()};

constexpr Walked WALKS[] = {
    {R"({"output":{"choices":[{"message":{"content":[{"image":"u"}]}}]}})", true, "u"},
    {R"({"output":{"choices":[{"message":{"content":[{"image":""}]}}]}})", true, ""},
    // Repeated keys count by their last occurrence, at every level.
    {R"({"output":{"choices":[{"message":{"content":[{"image":"u"}]}}]},"output":1})", false, ""},
    {R"({"output":1,"output":{"choices":[{"message":{"content":[{"image":"u"}]}}]}})", true, "u"},
    {R"({"output":{"choices":[{"message":{"content":[{"image":"u"}]}}]},"output":{}})", false, ""},
    {R"({"output":{"choices":[{"message":{"content":[{"image":"u","image":"v"}]}}]}})", true, "v"},
    {R"({"output":{"choices":[{"message":{"content":[{"image":"u","image":null}]}}]}})", false, ""},
    {R"({"output":{"choices":[{"message":{"content":[{"image":"u"}]},"message":[]}]}})", false, ""},
    // Escapes in keys on the path are decoded before they are compared.
    {R"({"out\u0070ut":{"choices":[{"message":{"content":[{"imag\u0065":"\u0041"}]}}]}})", true,
     "A"},
    {R"({"Output":{"choices":[{"message":{"content":[{"image":"u"}]}}]}})", false, ""},
    // A decoded image keeps its content whatever is decoded after it: a repeated key's image, a
    // key with escapes after it, an image without escapes that replaces it.
    {R"({"output":{"choices":[{"message":{"content":[{"image":"\n1","image":"\t2"}]}}]}})",
     true, "\t2"},
    {R"({"output":{"choices":[{"message":{"content":[{"image":"\n1","\u0078":"\n3"}]}}]}})",
     true, "\n1"},
    {R"({"output":{"choices":[{"message":{"content":[{"image":"\n1","image":"v"}]}}]}})", true,
     "v"},
    // Only first elements count, and only where the path takes one.
    {R"({"output":{"choices":[{},{"message":{"content":[{"image":"u"}]}}]}})", false, ""},
    {R"({"output":{"choices":[{"message":{"content":[1,{"image":"u"}]}}]}})", false, ""},
    {R"({"output":{"choices":[{"message":{"content":[{"image":"u"}]}},{"x":1}]}})", true, "u"},
    {R"({"output":{"choices":{"0":{"message":{"content":[{"image":"u"}]}}}}})", false, ""},
    {R"({"output":{"choices":[[{"message":{"content":[{"image":"u"}]}}]]}})", false, ""},
    // The same keys off the path do not count.
    {R"({"x":{"output":{"choices":[{"message":{"content":[{"image":"u"}]}}]}}})", false, ""},
    {R"([{"output":{"choices":[{"message":{"content":[{"image":"u"}]}}]}}])", false, ""},
    {R"({"output":{"choices":[{"message":{"content":[{"image":{"image":"u"}}]}}]}})", false, ""},
};

TEST(ReadStringAt, FollowsTheLastOccurrenceOfEachKey) {
  for (const Walked& c : WALKS) {
    SCOPED_TRACE(c.text);
    auto found = read_string_at(std::as_bytes(std::span(c.text)), IMAGE_PATH);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->found(), c.found);
    EXPECT_EQ(found->content(), c.image);
    expect_same(c.text);
  }
}

// A string written without escapes is handed out as a view into the text, with no copy.
TEST(ReadStringAt, PlainStringIsAViewIntoTheText) {
  const std::string_view text = R"({"a":["plain",1]})";
  auto found = read_string_at(std::as_bytes(std::span(text)), SHORT_PATH);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->found());
  EXPECT_EQ(found->content().data(), text.data() + 7);
  EXPECT_EQ(found->content(), "plain");

  const std::string_view escaped = R"({"a":["pl\u0061in",1]})";
  auto decoded = read_string_at(std::as_bytes(std::span(escaped)), SHORT_PATH);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->content(), "plain");
  // The decoded copy moves with the result.
  PathString moved = std::move(*decoded);
  EXPECT_EQ(moved.content(), "plain");
}

// Random documents around the image path: each level continues the path, breaks it with a
// wrong kind, repeats its key (later occurrences replace earlier ones) or spells the key with
// escapes; the values and strings off the path carry escapes, numbers and nesting of their own.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint32_t seed) : random_(seed) {}

  std::string document() {
    std::string out;
    path_value(0, out);
    return out;
  }

 private:
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  void whitespace(std::string& out) {
    if (chance(20)) out += std::string_view(" \n\t\r  ").substr(below(4), 1 + below(2));
  }

  // A key: the step's own, one that differs from it a little, or an unrelated one; written
  // plainly or with escapes.
  std::string key_text(std::string_view wanted) {
    std::string key(wanted);
    switch (chance(85) ? 9 : below(5)) {
      case 0: key = "x"; break;
      case 1: key = "Output"; break;
      case 2: key = key.empty() ? "" : key.substr(0, key.size() - 1); break;
      case 3: key += " "; break;
      default: break;
    }
    std::string out = "\"";
    for (const char c : key) {
      if (chance(10)) {
        constexpr std::string_view HEX = "0123456789abcdef";
        out += "\\u00";
        out += HEX[static_cast<unsigned char>(c) >> 4];
        out += HEX[static_cast<unsigned char>(c) & 0xF];
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  void string_value(std::string& out) {
    constexpr std::string_view PIECES[] = {
        "https://img.example/a.png", "", "\\\"", "\\\\", "\\/", "\\n", "\\u00e9", "\\uD83D\\uDE00",
        "\xC3\xA9", "\xE2\x82\xAC", "abcdefghijklmnopqrstuvwxyz", "\\t\\b\\f\\r", "\\u0000"};
    out += '"';
    const std::size_t pieces = below(4);
    for (std::size_t i = 0; i < pieces; ++i) out += PIECES[below(std::size(PIECES))];
    out += '"';
  }

  void scalar(std::string& out) {
    constexpr std::string_view SCALARS[] = {"null", "true", "false", "0", "-1", "12.5e-3",
                                            "18446744073709551616", "-0", "1E+2"};
    if (chance(50)) {
      string_value(out);
    } else {
      out += SCALARS[below(std::size(SCALARS))];
    }
  }

  // Any value, with `depth` levels of nesting left.
  void any_value(int depth, std::string& out) {
    whitespace(out);
    if (depth <= 0 || chance(50)) {
      scalar(out);
    } else if (chance(50)) {
      out += '[';
      const std::size_t count = below(4);
      for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ',';
        any_value(depth - 1, out);
      }
      out += ']';
    } else {
      out += '{';
      const std::size_t count = below(4);
      for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ',';
        out += key_text(std::string_view(IMAGE_PATH[below(7)].key));
        out += ':';
        any_value(depth - 1, out);
      }
      out += '}';
    }
    whitespace(out);
  }

  // The value reached after `step` steps of the path, most often of the kind that goes on.
  void path_value(std::size_t step, std::string& out) {
    whitespace(out);
    if (step == std::size(IMAGE_PATH)) {
      if (chance(80)) {
        string_value(out);
      } else {
        any_value(1, out);
      }
    } else if (chance(5)) {
      any_value(2, out);  // the path breaks here, by a wrong kind or by chance
    } else if (IMAGE_PATH[step].kind == PathStep::Kind::FirstElement) {
      out += '[';
      if (chance(90)) {
        path_value(step + 1, out);
        const std::size_t more = below(3);
        for (std::size_t i = 0; i < more; ++i) {
          out += ',';
          chance(50) ? path_value(step + 1, out) : any_value(2, out);
        }
      }
      out += ']';
    } else {
      out += '{';
      const std::size_t members = 1 + below(4);
      for (std::size_t i = 0; i < members; ++i) {
        if (i != 0) out += ',';
        const bool on_path = chance(75);
        out += on_path ? key_text(IMAGE_PATH[step].key) : key_text("y");
        whitespace(out);
        out += ':';
        on_path ? path_value(step + 1, out) : any_value(2, out);
      }
      out += '}';
    }
    whitespace(out);
  }

  std::mt19937 random_;
};

TEST(ReadStringAt, AgreesWithTheDocumentOnGeneratedTexts) {
  DocumentGenerator generator(20240611);
  std::mt19937 random(7);
  std::size_t found = 0;
  for (int n = 0; n < 3000; ++n) {
    const std::string text = generator.document();
    ASSERT_TRUE(parse_json(text)) << text;
    expect_same(text);
    auto result = read_string_at(std::as_bytes(std::span(text)), IMAGE_PATH);
    if (result && result->found()) ++found;
    // Broken copies: cut short, and one byte changed to one that matters to the grammar.
    expect_same(std::string_view(text).substr(0, std::uniform_int_distribution<std::size_t>(
                                                     0, text.size() - 1)(random)));
    std::string changed = text;
    constexpr std::string_view BYTES = "\"\\{}[]:,0-.eu \x01\xC3\xFF";
    changed[std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random)] =
        BYTES[std::uniform_int_distribution<std::size_t>(0, BYTES.size() - 1)(random)];
    expect_same(changed);
    if (testing::Test::HasFatalFailure()) return;
  }
  // The generator reaches both outcomes often.
  EXPECT_GT(found, 300u);
  EXPECT_LT(found, 2700u);
}

}  // namespace
}  // namespace corvane::json
