// The reader's document building, against documents made alongside their text: keys written with
// and without escapes (so one key may be repeated in both forms), strings held in the text or
// decoded, objects and arrays large and deep enough that the builder's stacks outgrow their first
// storage while finished containers wait on them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/reader.h"
#include "corvane/json/value.h"

namespace corvane::json {
namespace {

// A JSON text and the value it must read as, made together.
struct Made {
  std::string text;
  JsonValue value;
};

class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : random_(seed) {}

  Made value(int depth) {
    switch (below(depth > 0 ? 10 : 7)) {
      case 0: return {"null", nullptr};
      case 1: return {"true", true};
      case 2: {
        const std::uint64_t n = random_() >> below(64);
        return {std::to_string(n), n};
      }
      case 3: {
        const std::int64_t n = -static_cast<std::int64_t>(random_() >> (1 + below(63))) - 1;
        return {std::to_string(n), n};
      }
      case 4: return {"-2.75e1", -27.5};
      case 5:
      case 6: {
        std::string content = string_content(below(3) == 0 ? 20 : below(6));
        return {quoted(content), JsonValue(std::move(content))};
      }
      case 7: return array(depth - 1, below(8) == 0 ? 70 : below(5));
      default: return object(depth - 1, below(8) == 0 ? 70 : below(6));
    }
  }

  Made array(int depth, std::uint64_t count) {
    Made made{"[", JsonArray{}};
    JsonArray& elements = *made.value.if_array();
    for (std::uint64_t i = 0; i < count; ++i) {
      Made element = value(depth);
      if (i > 0) made.text += ',';
      made.text += element.text;
      elements.push_back(std::move(element.value));
    }
    made.text += ']';
    return made;
  }

  Made object(int depth, std::uint64_t count) {
    Made made{"{", JsonValue()};
    std::vector<JsonObject::Member> members;  // in text order; from_members keeps the last of a key
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string key(pick(KEYS));
      Made member = value(depth);
      if (i > 0) made.text += ',';
      made.text += quoted(key) + ':' + member.text;
      members.emplace_back(std::move(key), std::move(member.value));
    }
    made.text += '}';
    made.value = JsonObject::from_members(std::move(members));
    return made;
  }

  // `content` (UTF-8) as a JSON string, each character written as it is or, at random, escaped.
  std::string quoted(std::string_view content) {
    std::string text = "\"";
    for (std::size_t i = 0; i < content.size();) {
      const auto lead = static_cast<unsigned char>(content[i]);
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const std::string_view character = content.substr(i, length);
      i += length;
      const bool must = lead == '"' || lead == '\\' || lead < 0x20;
      if (!must && below(3) != 0) {
        text += character;
      } else if (lead == '"' || lead == '\\') {
        text += below(2) == 0 ? std::string{'\\', static_cast<char>(lead)} : unicode(lead);
      } else {
        text += unicode(code_point(character));
      }
    }
    return text + '"';
  }

 private:
  // Few keys, so that they repeat; some share beginnings (of up to eight bytes and more), one is
  // empty, one ends in a zero byte, some are not ASCII or longer than a short string's inline
  // buffer.
  static constexpr std::array<std::string_view, 18> KEYS = {
      "a", "b", "ab", "", "id", std::string_view("id\0", 3), "\xc3\xa9t\xc3\xa9",
      "\xf0\x9f\x98\x80", "a\"b", "z\\", "text", "a key longer than sixteen bytes", "\n",
      "prefix1", "prefix12", "prefix123", "prefix12\xc3\xa9", "prefix2"};
  static constexpr std::array<std::string_view, 9> PIECES = {
      "x", "yz", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};

  std::uint64_t below(std::uint64_t bound) { return random_() % bound; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& choices) {
    return choices[below(N)];
  }

  std::string string_content(std::uint64_t pieces) {
    std::string content;
    for (; pieces > 0; --pieces) content += pick(PIECES);
    return content;
  }

  static char32_t code_point(std::string_view character) {
    const auto byte = [&character](std::size_t i) {
      return static_cast<char32_t>(static_cast<unsigned char>(character[i]));
    };
    switch (character.size()) {
      case 1: return byte(0);
      case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
      case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
      default:
        return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
               (byte(3) & 0x3F);
    }
  }

  // \uXXXX, or a surrogate pair beyond the basic plane.
  static std::string unicode(char32_t point) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto unit = [](char32_t value) {
      std::string text = "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) text += HEX[(value >> shift) & 0xF];
      return text;
    };
    if (point < 0x10000) return unit(point);
    point -= 0x10000;
    return unit(0xD800 + (point >> 10)) + unit(0xDC00 + (point & 0x3FF));
  }

  std::mt19937_64 random_;
};

TEST(DocumentBuilder, ReadsMadeDocumentsAsMade) {
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    TextMaker maker(seed);
    const Made made = seed % 2 == 0 ? maker.object(3, 40) : maker.array(3, 40);
    auto read = parse_json(made.text);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(*read, made.value);
  }
}

// Objects nested 100 deep, each with 40 members before the next level and 40 after it: all the
// outer members and their keys wait on the stacks at once, many of them decoded.
TEST(DocumentBuilder, DeepObjectsWithManyKeys) {
  TextMaker maker(7);
  constexpr std::size_t DEPTH = 100;
  std::vector<Made> before(DEPTH);
  std::vector<Made> after(DEPTH);
  std::string text;
  for (std::size_t level = 0; level < DEPTH; ++level) {
    before[level] = maker.object(1, 40);
    after[level] = maker.object(1, 40);
    // The level's members: those of `before`, then "next", then those of `after`.
    text += before[level].text;
    text.back() = ',';
    text += maker.quoted("next") + ':';
  }
  JsonValue expected = "end";
  text += "\"end\"";
  for (std::size_t level = DEPTH; level-- > 0;) {
    text += ',' + after[level].text.substr(1);
    std::vector<JsonObject::Member> members;
    for (const auto& [key, value] : *before[level].value.if_object()) {
      members.emplace_back(key, value);
    }
    members.emplace_back("next", std::move(expected));
    // A key of `after` that `before` also has is kept from `after`, being later in the text.
    for (const auto& [key, value] : *after[level].value.if_object()) {
      members.emplace_back(key, value);
    }
    expected = JsonObject::from_members(std::move(members));
  }
  auto read = parse_json(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, expected);
}

}  // namespace
}  // namespace corvane::json
