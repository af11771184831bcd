// Bad input at scale: bodies of 100 MB, arrays of a million elements, nesting at the limit
// repeated many times, strings of a million escapes, invalid UTF-8 at every position of a string,
// numbers of thousands of digits. Each gives its exact result or error text, and the memory that
// reading it takes stays within a small multiple of what it holds.
//
// The bound on memory, checked in builds without sanitizers: the growth of the peak resident set
// during the work may be at most 16 times the body, plus 160 bytes for each JSON value that the
// document holds, plus 64 MiB. A linear reader and adapter need about 5 bodies at their peak (the
// decoded string and its transient buffer, the image copied into the answer, and the written
// answer in a buffer that grows by doubling), and each value takes 40 bytes in its container plus
// the building stack's share, about 3 times that at its peak; 16 and 160 leave room for the
// allocator's rounding while failing anything that copies per nesting level, allocates per byte
// or grows quadratically. The 64 MiB are the program's fixed costs (malloc arenas, the loaded
// module, the test framework).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "stress_support.h"

namespace corvane::stress {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20U;
constexpr std::size_t BODY_BYTES = 100 * MIB / SIZE_DIVISOR;
constexpr std::size_t MILLION = 1'000'000 / SIZE_DIVISOR;

constexpr std::size_t memory_bound(std::size_t body_bytes, std::size_t values = 0) {
  return 16 * body_bytes + 160 * values + 64 * MIB;
}

// Checks the growth of the peak resident set since `peak` started against `bound`.
void expect_memory_within(const std::optional<PeakMemory>& peak, std::size_t bound) {
  if (!MEASURES_MEMORY) return;  // a sanitizer's footprint would swamp the code's own
  if (!peak) {
    static const bool noted = [] {
      std::fprintf(stderr, "note: /proc/self/clear_refs cannot reset the peak resident set "
                           "here, so memory goes unmeasured\n");
      return true;
    }();
    (void)noted;
    return;
  }
  EXPECT_LE(peak->growth(), bound) << "the peak resident set grew by " << peak->growth() / MIB
                                   << " MiB; the bound is " << bound / MIB << " MiB";
}

// A context whose provider converts, holding `body` as the upstream body.
struct Request {
  explicit Request(std::string body, std::string_view api_url = MULTIMODAL_URL) {
    auto provider = json::parse_json(provider_json(api_url));
    context.state.insert(std::string(protocol::PROVIDER_STATE_KEY), std::move(*provider));
    context.upstream_body = body_of(std::move(body));
  }
  protocol::HttpContext context;
};

std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  text.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) text.append(unit);
  return text;
}

// Checks that `bytes` is {"created":<digits>,"data":[{"url":"<unit repeated count times>"}]}
// without building the expected text, which would double the memory the test holds.
void expect_answer_of_repeated_url(std::string_view bytes, std::string_view unit,
                                   std::size_t count) {
  constexpr std::string_view head = "{\"created\":";
  constexpr std::string_view url_head = ",\"data\":[{\"url\":\"";
  constexpr std::string_view tail = "\"}]}";
  ASSERT_TRUE(bytes.starts_with(head)) << bytes.substr(0, 64);
  std::size_t p = head.size();
  while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9') ++p;
  ASSERT_GT(p, head.size());
  ASSERT_EQ(bytes.substr(p, url_head.size()), url_head);
  p += url_head.size();
  ASSERT_EQ(bytes.size(), p + unit.size() * count + tail.size());
  for (std::size_t i = 0; i < count; ++i, p += unit.size()) {
    if (std::memcmp(bytes.data() + p, unit.data(), unit.size()) != 0) {
      FAIL() << "repetition " << i << " of the address differs";
    }
  }
  EXPECT_EQ(bytes.substr(p), tail);
}

TEST(BadInputAtScale, HundredMegabyteImageAddressComesThroughWhole) {
  // Each unit holds escapes that the writer writes otherwise: \u00e9 and \/ come out raw, the
  // line feed as \n, the quotation mark as \".
  constexpr std::string_view unit_read = "abcd\\u00e9\\n\\/\\\"";
  constexpr std::string_view unit_written = "abcd\xC3\xA9\\n/\\\"";
  const std::size_t count = BODY_BYTES / unit_read.size();
  Request request(answer_with_image("\"" + repeated(unit_read, count) + "\""));
  const std::size_t body_bytes = request.context.upstream_body->size();

  const auto peak = PeakMemory::start();
  const Outcome outcome = drive_once(request.context);
  expect_memory_within(peak, memory_bound(body_bytes));

  ASSERT_EQ(outcome.kind, Outcome::Kind::Succeeded) << outcome.text;
  ASSERT_TRUE(request.context.converted_body.has_value());
  expect_answer_of_repeated_url(request.context.converted_body->view(), unit_written, count);
}

TEST(BadInputAtScale, HundredMegabyteArrayOfLongStringsBesideTheAnswer) {
  const std::size_t strings = 100;
  const std::string element = "\"" + std::string(BODY_BYTES / strings, 's') + "\"";
  std::string usage = "[" + element;
  for (std::size_t i = 1; i < strings; ++i) usage += "," + element;
  const std::string answer = answer_with_image("\"https://images.example.com/x.png\"");

  {
    SCOPED_TRACE("whole");
    Request request("{\"usage\":" + usage + "]," + answer.substr(1));
    const std::size_t body_bytes = request.context.upstream_body->size();
    const auto peak = PeakMemory::start();
    const Outcome outcome = drive_once(request.context);
    expect_memory_within(peak, memory_bound(body_bytes, strings));
    ASSERT_EQ(outcome.kind, Outcome::Kind::Succeeded) << outcome.text;
    ASSERT_TRUE(request.context.converted_body.has_value());
    expect_answer_of_repeated_url(request.context.converted_body->view(),
                                  "https://images.example.com/x.png", 1);
  }
  {
    SCOPED_TRACE("cut off before the array ends");
    std::string body = "{\"usage\":" + usage;
    const std::size_t body_bytes = body.size();
    Request request(std::move(body));
    const auto peak = PeakMemory::start();
    const Outcome outcome = drive_once(request.context);
    expect_memory_within(peak, memory_bound(body_bytes, strings));
    EXPECT_EQ(outcome.kind, Outcome::Kind::Failed);
    EXPECT_EQ(outcome.text, "EOF while parsing a list at line 1 column " +
                                std::to_string(body_bytes));
    EXPECT_FALSE(request.context.converted_body.has_value());
  }
}

TEST(BadInputAtScale, ArrayOfAMillionElements) {
  std::string text = "[";
  for (std::size_t i = 0; i < MILLION; ++i) text += (i == 0 ? "" : ",") + std::to_string(i);
  text += "]";

  {
    const auto peak = PeakMemory::start();
    auto value = json::parse_json(text);
    expect_memory_within(peak, memory_bound(text.size(), MILLION));
    ASSERT_TRUE(value) << value.error().display();
    const json::JsonArray* elements = value->if_array();
    ASSERT_NE(elements, nullptr);
    ASSERT_EQ(elements->size(), MILLION);
    for (std::size_t i = 0; i < MILLION; ++i) {
      if ((*elements)[i] != json::JsonValue(i)) FAIL() << "element " << i << " differs";
    }
  }

  struct ErrorCase {
    std::string_view name;
    std::string text;
    std::string display;
  };
  const std::string last = text.substr(0, text.size() - 1);
  const ErrorCase errors[] = {
      {"trailing comma", last + ",]",
       "trailing comma at line 1 column " + std::to_string(last.size() + 2)},
      {"a space for a comma", last + " 1]",
       "expected `,` or `]` at line 1 column " + std::to_string(last.size() + 2)},
      {"cut off", last, "EOF while parsing a list at line 1 column " + std::to_string(last.size())},
  };
  for (const ErrorCase& c : errors) {
    SCOPED_TRACE(c.name);
    const auto peak = PeakMemory::start();
    auto value = json::parse_json(c.text);
    expect_memory_within(peak, memory_bound(c.text.size(), MILLION));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().display(), c.display);
  }

  // Through the plugin: only the first content item counts, however many follow it.
  std::string content = "[{\"image\":\"https://images.example.com/first.png\"}";
  for (std::size_t i = 1; i < MILLION; ++i) content += ",{\"image\":\"x\"}";
  Request request("{\"output\":{\"choices\":[{\"message\":{\"content\":" + content + "]}}]}}");
  const std::size_t body_bytes = request.context.upstream_body->size();
  const auto peak = PeakMemory::start();
  const Outcome outcome = drive_once(request.context);
  expect_memory_within(peak, memory_bound(body_bytes, 3 * MILLION));
  ASSERT_EQ(outcome.kind, Outcome::Kind::Succeeded) << outcome.text;
  expect_answer_of_repeated_url(request.context.converted_body->view(),
                                "https://images.example.com/first.png", 1);
}

// The depth of nested single-element arrays or objects below `value`.
std::size_t depth_below(const json::JsonValue* value) {
  std::size_t depth = 0;
  while (true) {
    if (const auto* elements = value->if_array(); elements && !elements->empty()) {
      value = &elements->front();
    } else if (const auto* members = value->if_object(); members && !members->empty()) {
      value = &(*members)[0].second;
    } else {
      return depth;
    }
    ++depth;
  }
}

TEST(BadInputAtScale, NestingAtTheLimitRepeatedManyTimes) {
  // An outer array of groups, each 126 deep inside it: 127 open at the innermost point. Arrays
  // and objects take turns.
  const std::size_t groups = 20'000 / SIZE_DIVISOR;
  const std::string array_group = std::string(125, '[') + "[]" + std::string(125, ']');
  const std::string object_group = repeated("{\"a\":", 125) + "{}" + std::string(125, '}');
  std::string text = "[";
  for (std::size_t g = 0; g < groups; ++g)
    text += (g == 0 ? "" : ",") + (g % 2 == 0 ? array_group : object_group);
  text += "]";

  {
    const auto peak = PeakMemory::start();
    auto value = json::parse_json(text);
    expect_memory_within(peak, memory_bound(text.size(), 126 * groups));
    ASSERT_TRUE(value) << value.error().display();
    ASSERT_EQ(value->if_array()->size(), groups);
    for (std::size_t g = 0; g < groups; ++g) {
      if (depth_below(&(*value)[g]) != 125) FAIL() << "group " << g << " lost its depth";
    }
  }

  // One array group one deeper, in the middle: the 128th open bracket in a row is the error,
  // however many groups at the limit came before it.
  const std::size_t middle = groups / 2 - groups / 2 % 2;
  std::string deeper = "[";
  std::size_t fault = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    if (g != 0) deeper += ",";
    if (g == middle) {
      // Outer array, this bracket, then the group's brackets: its 126th is the 128th open.
      fault = deeper.size() + 1 + 126;
      deeper += "[";
    }
    deeper += g % 2 == 0 ? array_group : object_group;
    if (g == middle) deeper += "]";
  }
  deeper += "]";
  const auto peak = PeakMemory::start();
  auto value = json::parse_json(deeper);
  expect_memory_within(peak, memory_bound(deeper.size(), 126 * groups));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().display(),
            "recursion limit exceeded at line 1 column " + std::to_string(fault));
}

TEST(BadInputAtScale, StringsOfAMillionEscapes) {
  struct Case {
    std::string_view read;     // one escape as written in the body
    std::string_view decoded;  // its bytes in the string
    std::string_view written;  // the writer's text for it
  };
  constexpr Case cases[] = {
      {"\\n", "\n", "\\n"},
      {"\\u00e9", "\xC3\xA9", "\xC3\xA9"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\\u0000", std::string_view("\0", 1), "\\u0000"},
      {"\\\\\\\"\\/", "\\\"/", "\\\\\\\"/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    const std::string escapes = repeated(c.read, MILLION);

    {
      const std::string text = "\"" + escapes + "\"";
      const auto peak = PeakMemory::start();
      auto value = json::parse_json(text);
      expect_memory_within(peak, memory_bound(text.size()));
      ASSERT_TRUE(value) << value.error().display();
      const std::string* content = value->if_string();
      ASSERT_NE(content, nullptr);
      ASSERT_EQ(content->size(), c.decoded.size() * MILLION);
      for (std::size_t i = 0; i < MILLION; ++i) {
        if (std::string_view(*content).substr(i * c.decoded.size(), c.decoded.size()) !=
            c.decoded)
          FAIL() << "escape " << i << " decoded wrongly";
      }
    }
    {
      // The same million escapes, then one that breaks the string at its end.
      const std::string text = "\"" + escapes + "\\uDC00\"";
      auto value = json::parse_json(text);
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().display(), "lone leading surrogate in hex escape at line 1 column " +
                                             std::to_string(1 + escapes.size() + 6));
    }
    {
      Request request(answer_with_image("\"" + escapes + "\""));
      const std::size_t body_bytes = request.context.upstream_body->size();
      const auto peak = PeakMemory::start();
      const Outcome outcome = drive_once(request.context);
      expect_memory_within(peak, memory_bound(body_bytes));
      ASSERT_EQ(outcome.kind, Outcome::Kind::Succeeded) << outcome.text;
      expect_answer_of_repeated_url(request.context.converted_body->view(), c.written, MILLION);
    }
  }
}

// Sequences that are not UTF-8 wherever they stand, also inside another character: bytes that
// never occur, overlong forms, an encoded surrogate, a code point above U+10FFFF, a lone
// continuation byte and sequences cut short.
constexpr std::string_view INVALID_SEQUENCES[] = {
    "\xFF",
    "\xFE",
    "\xC0\x80",
    "\xC1\xBF",
    "\xE0\x80\x80",
    "\xF0\x80\x80\x80",
    "\xED\xA0\x80",
    "\xF4\x90\x80\x80",
    "\xF5\x80\x80\x80",
    "\x80",
    "\xC3",
    "\xE2\x82",
    "\xF0\x9F\x98",
};

TEST(BadInputAtScale, InvalidUtf8AtEveryPositionFailsAtTheClosingQuote) {
  // Raw characters of one to four bytes between escapes. A sequence goes at every byte position
  // of the raw text, also inside a character, but not inside an escape, which would break the
  // escape first.
  const std::string unit = "a\xC3\xA9\xE5\xB9\xB3\xF0\x9F\x98\x80\\n\\u00e9z";
  const std::string content = repeated(unit, 24);
  std::vector<bool> inside_escape(content.size() + 1, false);
  for (std::size_t e = 0; e < content.size(); ++e) {
    if (content[e] != '\\') continue;
    const std::size_t length = content[e + 1] == 'u' ? 6 : 2;
    for (std::size_t k = e + 1; k < e + length; ++k) inside_escape[k] = true;
    e += length - 1;
  }
  std::vector<std::size_t> positions;
  for (std::size_t p = 0; p <= content.size(); ++p)
    if (!inside_escape[p]) positions.push_back(p);

  // The string as a member value after a line feed, and as a key.
  struct Place {
    std::string_view name, before, after;
    std::uint64_t line;
    std::size_t column_before;  // bytes of the line before the string's content
  };
  constexpr Place places[] = {
      {"value", "{\n\"k\": \"", "\", \"x\": 1}", 2, 6},
      {"key", "[1,\n {\"", "\": 2}]", 2, 3},
  };
  std::size_t checked = 0;
  for (const Place& place : places) {
    for (std::string_view sequence : INVALID_SEQUENCES) {
      for (std::size_t p : positions) {
        std::string text(place.before);
        text += content.substr(0, p);
        text += sequence;
        text += content.substr(p);
        text += place.after;
        const std::size_t quote_column =
            place.column_before + content.size() + sequence.size() + 1;
        auto value = json::parse_json(text);
        if (value || value.error().display() != "invalid unicode code point at line " +
                                                    std::to_string(place.line) + " column " +
                                                    std::to_string(quote_column)) {
          ADD_FAILURE() << place.name << ": a sequence of " << sequence.size()
                        << " bytes at position " << p << " gives "
                        << (value ? std::string("a value") : value.error().display());
          return;
        }
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, std::size(places) * std::size(INVALID_SEQUENCES) * positions.size());

  // The encoding is checked at the closing quote only: an error later in the same string
  // comes first.
  auto control = json::parse_json("\"\xFF" + content + "\t\"");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().reason,
            "control character (\\u0000-\\u001F) found while parsing a string");

  // Through the plugin, as the image: the reader's text is the message and nothing converts.
  for (std::size_t p : positions) {
    const std::string image = content.substr(0, p) + "\xFF" + content.substr(p);
    Request request(answer_with_image("\"" + image + "\""));
    const std::string prefix = answer_with_image("\"");
    const std::size_t quote_column = prefix.size() - std::string_view("}]}}]}}").size() +
                                     image.size() + 1;
    const Outcome outcome = drive_once(request.context);
    if (outcome.kind != Outcome::Kind::Failed ||
        outcome.text != "invalid unicode code point at line 1 column " +
                            std::to_string(quote_column) ||
        request.context.converted_body.has_value()) {
      ADD_FAILURE() << "position " << p << " gives \"" << outcome.text << "\"";
      return;
    }
  }
}

TEST(BadInputAtScale, NumbersOfThousandsOfDigits) {
  const std::string zeros(5000, '0');
  const std::string nines(5000, '9');
  // Ten million digits (at full size): the count of dropped digits still fits the exponent.
  const std::string many_zeros(10'000'000 / SIZE_DIVISOR, '0');
  struct Case {
    std::string text;
    std::optional<double> value;  // nothing: the error below
    std::string error;
  };
  const Case cases[] = {
      {"1" + zeros.substr(0, 300), 1e300, {}},
      {"1" + zeros + "e-5000", 1.0, {}},
      {"1" + zeros.substr(0, 4000) + "e-3990", 1e10, {}},
      {"1" + many_zeros + "e-" + std::to_string(many_zeros.size()), 1.0, {}},
      {"1." + zeros, 1.0, {}},
      {"12345678901234567890" + zeros.substr(0, 3000) + "e-3000",
       static_cast<double>(12345678901234567890ULL), {}},
      {"0." + zeros + "1", 0.0, {}},
      {"-0." + zeros + "1", -0.0, {}},
      {"1e" + zeros + "5", 1e5, {}},
      {"1e-" + nines, 0.0, {}},
      {"0e" + nines, 0.0, {}},
      {"0." + std::string(5000, '3'), 0.3333333333333333, {}},
      {"1" + zeros, std::nullopt, "number out of range at line 1 column 5001"},
      {"-" + std::string(5000, '1'), std::nullopt, "number out of range at line 1 column 5001"},
      {"1e" + nines, std::nullopt, "number out of range at line 1 column 12"},
      {"[" + nines + "x]", std::nullopt, "number out of range at line 1 column 5001"},
      {"0" + nines, std::nullopt, "invalid number at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 24) + "... (" + std::to_string(c.text.size()) + " bytes)");
    auto value = json::parse_json(c.text);
    if (!c.value) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(value) << value.error().display();
    const double* number = value->if_double();
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(std::signbit(*number), std::signbit(*c.value));
    EXPECT_NEAR(*number, *c.value, std::fabs(*c.value) * 1e-15);
  }

  // Through the plugin, beside the answer: a long number is only read, an overlong one fails.
  const std::string answer = answer_with_image("\"https://images.example.com/n.png\"");
  Request good("{\"seed\":0." + std::string(5000, '7') + "," + answer.substr(1));
  const Outcome converted = drive_once(good.context);
  EXPECT_EQ(converted.kind, Outcome::Kind::Succeeded) << converted.text;
  EXPECT_TRUE(good.context.converted_body.has_value());
  Request bad("{\"seed\":1" + zeros + "," + answer.substr(1));
  const Outcome failed = drive_once(bad.context);
  EXPECT_EQ(failed.kind, Outcome::Kind::Failed);
  EXPECT_EQ(failed.text, "number out of range at line 1 column " + std::to_string(8 + 5001));
  EXPECT_FALSE(bad.context.converted_body.has_value());
}

}  // namespace
}  // namespace corvane::stress
