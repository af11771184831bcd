// The corpora's generators. Everything comes from splitmix64 streams with fixed seeds and is
// written byte by byte (no printf of doubles, no standard distributions, whose results differ
// between standard libraries), so the bytes are the same with every compiler.
#include "corpora.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bench {
namespace {

// Each draw moves the one state forward, so the value a call returns depends on how many draws
// came before it. Adding or dropping a draw in a generator changes what is drawn after it from the
// same object; a separate Rng is unaffected.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  // The state advances by an odd constant, so it visits all 2^64 values before repeating, and the
  // shifts and multiplications scramble it without merging two states. Unsigned wraparound is part
  // of the arithmetic.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n) for n far below 2^64.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Both ends are included: between(1, 4) takes below(4), which is 0 to 3, and adds 1. `low` must
  // not exceed `high`; a span of zero would make below() divide by zero.
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low + 1)));
  }
  // Takes one draw whatever the outcome: 0 is never true and 100 always is, because below(100)
  // gives 0 to 99.
  bool chance(unsigned percent) { return below(100) < percent; }
  // Returns a reference into `items`, so the array has to outlive the use of the result.
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// None of these characters needs escaping in JSON or in a URL, so tokens made of them can be
// passed to Writer::raw.
constexpr std::string_view BASE62 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view HEX = "0123456789abcdef";

// Takes one draw per character; a length of 0 draws nothing and gives an empty string. The
// alphabet must not be empty, since its size is the divisor in below().
std::string token(Rng& rng, std::size_t length, std::string_view alphabet = BASE62) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) out += alphabet[rng.below(alphabet.size())];
  return out;
}

// Has the 8-4-4-4-12 layout, 36 characters with the dashes, but every digit is random: no version
// or variant bits are set.
std::string uuid(Rng& rng) {
  return token(rng, 8, HEX) + '-' + token(rng, 4, HEX) + '-' + token(rng, 4, HEX) + '-' +
         token(rng, 4, HEX) + '-' + token(rng, 12, HEX);
}

// Pieces of prose that long strings are made of: quotes, backslashes, line breaks, tabs, a raw
// control byte, and text in several scripts, emoji (four-byte UTF-8) included.
constexpr std::array<std::string_view, 12> PROSE = {
    "A watercolor painting of a lighthouse at dusk, \"soft\" light over the bay. ",
    "Saved under C:\\renders\\batch\\final, see notes.\n",
    "Step 1:\tsketch\nStep 2:\tink\nStep 3:\tcolour\n",
    "一只在雪地里奔跑的红色狐狸，背景是远山和松树，电影感光影。",
    "夕焼けの海辺を歩く猫、やわらかな光とフィルムの質感。",
    "Акварельный рисунок маяка на закате, мягкий свет. ",
    "Café crème, naïve façade — “quoted” and ‘single’ … ",
    "Палитра: 🎨 кисти 🖌️ и холст 🖼️. ",
    "Emoji test 😀😃😄 done. ",
    "Bell\x07 and escape\x1b bytes, rarely seen. ",
    "한강 위로 떠오르는 보름달, 고요한 밤. ",
    "The quick brown fox jumps over the lazy dog; 0123456789. ",
};

// Adds whole pieces, so a multi-byte character is never cut and the result may run past `at_least`
// by part of a piece. Asked for 60 bytes, a first draw of the 57-byte fox sentence is followed by
// a second full piece. Zero gives an empty string.
std::string prose(Rng& rng, std::size_t at_least) {
  std::string out;
  while (out.size() < at_least) out += rng.pick(PROSE);
  return out;
}

// Decodes one code point of valid UTF-8 (the generators only ever hold valid UTF-8).
char32_t decode(std::string_view text, std::size_t& i) {
  // The cast matters where char is signed: a byte such as 0xE6 would be negative and pass the `<
  // 0x80` test as ASCII. `i` must stand on a lead byte with its whole sequence inside `text`, as
  // the continuation bytes are read without a bounds check; on return it stands on the next
  // character.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) {
    i += 1;
    return b;
  }
  // Two bytes carry 5 + 6 bits: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (b < 0xE0) {
    char32_t c = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
    i += 2;
    return c;
  }
  // Three bytes carry 4 + 6 + 6 bits: E6 9D B1 gives 0x6000 | 0x740 | 0x31 = U+6771.
  if (b < 0xF0) {
    char32_t c = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    i += 3;
    return c;
  }
  // Four bytes carry 3 + 6 + 6 + 6 bits: F0 9F 8E A8 gives 0x1F000 | 0x380 | 0x28 = U+1F3A8, one
  // of the characters that str_u has to split into surrogates.
  char32_t c = ((b & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) |
               ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu);
  i += 4;
  return c;
}

// Appends JSON text piece by piece.
class Writer {
 public:
  // Keeps a reference and appends to it, so the string must outlive the writer. Nothing here
  // tracks nesting or commas; callers write braces, brackets and separators with raw().
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_ += text; }
  // Writes the name unescaped together with its colon, so it must hold no quote, backslash or
  // control byte. The comma before a member is the caller's.
  void key(std::string_view name) {
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  // A string with the writer's escapes; non-ASCII text stays raw UTF-8.
  void str(std::string_view decoded) {
    out_ += '"';
    out_ += escape_json(decoded);
    out_ += '"';
  }
  // A string whose non-ASCII characters are all written as \u escapes (surrogate pairs above
  // U+FFFF), in upper- or lower-case hex.
  void str_u(std::string_view decoded, bool upper = false) {
    out_ += '"';
    std::string_view hex = upper ? "0123456789ABCDEF" : HEX;
    auto unit = [&](unsigned u) {
      out_ += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out_ += hex[(u >> shift) & 0xFu];
    };
    for (std::size_t i = 0; i < decoded.size();) {
      // ASCII takes the same escapes as in str(), so a line break is \n here too. The `upper`
      // choice does not reach control bytes, whose hex comes from escape_json in lower case.
      if (static_cast<unsigned char>(decoded[i]) < 0x80) {
        out_ += escape_json(decoded.substr(i, 1));
        ++i;
        continue;
      }
      // decode() moves `i` past the whole character, which is why this path has no increment of
      // its own.
      char32_t c = decode(decoded, i);
      if (c >= 0x10000) {
        unit(0xD800u + ((static_cast<unsigned>(c) - 0x10000u) >> 10));
        unit(0xDC00u + ((static_cast<unsigned>(c) - 0x10000u) & 0x3FFu));
      } else {
        unit(static_cast<unsigned>(c));
      }
    }
    out_ += '"';
  }
  void uint(std::uint64_t value) { out_ += std::to_string(value); }
  void sint(std::int64_t value) { out_ += std::to_string(value); }
  // mantissa × 10^-digits written with exactly `digits` fraction digits: (-65613617, 6) gives
  // -65.613617.
  void decimal(std::int64_t mantissa, int digits) {
    // The sign is written apart from the digits, so that the zero padding below goes between the
    // two: (-5, 6) becomes -0.000005. A zero mantissa gets no sign.
    if (mantissa < 0) out_ += '-';
    // Negating in unsigned arithmetic also holds for the smallest int64_t, whose positive
    // counterpart does not fit the signed type.
    std::uint64_t magnitude =
        mantissa < 0 ? 0 - static_cast<std::uint64_t>(mantissa) : static_cast<std::uint64_t>(mantissa);
    std::string all = std::to_string(magnitude);
    // Pads until one digit is left for the integer part, as JSON does not allow a number to start
    // with the point. For (5, 6), six zeros turn "5" into "0000005", which is split as 0.000005.
    // `digits` must be at least 1, or the number would end in the point.
    if (all.size() <= static_cast<std::size_t>(digits))
      all.insert(0, static_cast<std::size_t>(digits) + 1 - all.size(), '0');
    std::size_t point = all.size() - static_cast<std::size_t>(digits);
    out_ += std::string_view(all).substr(0, point);
    out_ += '.';
    out_ += std::string_view(all).substr(point);
  }
  // Counts bytes, not characters, over the whole target string. The generators compare it with
  // their target size to decide when to stop.
  [[nodiscard]] std::size_t size() const { return out_.size(); }

 private:
  std::string& out_;
};

// Meant for 0 to 99: 7 gives "07" and 12 gives "12".
std::string two_digits(std::int64_t value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// The signed address of a generated image: a bucket host, a dated path and a long query string
// with an expiry, an access key and a signature.
std::string image_address(Rng& rng) {
  constexpr std::array<std::string_view, 4> REGIONS = {"cn-east-2", "cn-north-1", "ap-south-1",
                                                       "eu-central-1"};
  constexpr std::array<std::string_view, 3> KINDS = {"png", "jpg", "webp"};
  std::string_view region = rng.pick(REGIONS);
  std::string address = "https://gen-results-";
  address += region;
  address += ".objects.example.com/";
  // Days stop at 28 so that the date exists in every month.
  address += token(rng, 2, HEX) + '/' + token(rng, 2, HEX) + "/2025" +
             two_digits(rng.between(1, 12)) + two_digits(rng.between(1, 28)) + '/' + token(rng, 8, HEX) + '/' + uuid(rng) +
             '-' + std::to_string(rng.between(1, 4)) + '.' + std::string(rng.pick(KINDS));
  address += "?Expires=" + std::to_string(rng.between(1749000000, 1759999999));
  address += "&AccessKeyId=AKID" + token(rng, static_cast<std::size_t>(rng.between(16, 28)));
  // %3D is URL encoding, which JSON decoding leaves alone, so it stays as it is in the decoded
  // address too.
  address += "&Signature=" + token(rng, static_cast<std::size_t>(rng.between(24, 48))) + "%3D";
  // The type is drawn apart from the file extension above, so the two may differ. With this part
  // missing, the address has two & characters instead of three.
  if (rng.chance(50)) address += "&x-response-content-type=image%2F" + std::string(rng.pick(KINDS));
  return address;
}

// How a small answer is laid out.
struct AnswerShape {
  int top_order;        // order of output, usage and request_id
  bool reason_first;    // finish_reason before message in the choice
  bool role_first;      // role before content in the message
  int usage_order;      // order of the usage members
  bool token_counts;    // usage also counts tokens
  bool escaped_slashes; // the address is written with \/ for each slash
  bool escaped_amps;    // the address is written with \u0026 for each &
  bool task_metric;     // output also carries task_metric
};

// The position of an entry matters: small_answers() seeds each answer with its index, and
// grown_answer() builds on entry 0, so changing that entry changes both. The two order fields
// index the tables in write_answer: top_order must be 0 to 5 and usage_order 0 to 2.
constexpr std::array<AnswerShape, 8> SHAPES = {{
    {0, true, true, 0, false, false, false, true},
    {1, false, true, 1, true, true, false, false},
    {2, true, false, 2, false, false, true, true},
    {3, false, false, 0, true, false, false, false},
    {4, true, true, 1, false, true, false, true},
    {5, false, true, 2, true, false, true, false},
    {0, false, false, 1, true, false, false, true},
    {3, true, false, 0, false, true, true, false},
}};

std::string written_address(const std::string& address, const AnswerShape& shape) {
  std::string out;
  for (char c : address) {
    if (c == '/' && shape.escaped_slashes)
      out += "\\/";
    else if (c == '&' && shape.escaped_amps)
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

// Writes an answer; `more_content` appends items to the content array after the first one.
template <typename MoreContent>
void write_answer(Writer& w, Rng& rng, const AnswerShape& shape, const std::string& address,
                  MoreContent&& more_content) {
  // Drawn before any part is laid out, so the request id does not depend on the shape. The lambdas
  // below write nothing until the loop at the end calls them.
  std::string request_id = uuid(rng);
  std::uint64_t side = static_cast<std::uint64_t>(rng.between(2, 6)) * 256;
  auto output = [&] {
    w.key("output");
    w.raw("{");
    w.key("choices");
    w.raw("[{");
    auto reason = [&] {
      w.key("finish_reason");
      w.str("stop");
    };
    auto message = [&] {
      w.key("message");
      w.raw("{");
      auto role = [&] {
        w.key("role");
        w.str("assistant");
      };
      auto content = [&] {
        w.key("content");
        w.raw("[{");
        w.key("image");
        // Goes through raw() because the address already carries its escapes; str() would double
        // their backslashes and change the decoded address.
        w.raw("\"" + written_address(address, shape) + "\"");
        w.raw("}");
        // Runs after the image item is closed and before the array is, so whatever it appends must
        // begin with a comma and be complete items.
        more_content(w);
        w.raw("]");
      };
      if (shape.role_first) {
        role();
        w.raw(",");
        content();
      } else {
        content();
        w.raw(",");
        role();
      }
      w.raw("}");
    };
    if (shape.reason_first) {
      reason();
      w.raw(",");
      message();
    } else {
      message();
      w.raw(",");
      reason();
    }
    w.raw("}]");
    if (shape.task_metric) {
      w.raw(",");
      w.key("task_metric");
      w.raw("{\"TOTAL\":1,\"FAILED\":0,\"SUCCEEDED\":1}");
    }
    w.raw("}");
  };
  auto usage = [&] {
    w.key("usage");
    w.raw("{");
    std::array<std::string, 3> members = {
        "\"width\":" + std::to_string(side), "\"height\":" + std::to_string(side),
        "\"image_count\":1"};
    // Each row lists indexes into `members`: usage_order 1 is {2, 0, 1}, which writes image_count,
    // width, height.
    constexpr std::array<std::array<int, 3>, 3> ORDERS = {{{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}};
    for (std::size_t i = 0; i < 3; ++i) {
      if (i > 0) w.raw(",");
      w.raw(members[static_cast<std::size_t>(ORDERS[static_cast<std::size_t>(shape.usage_order)][i])]);
    }
    // The total is computed from the two drawn counts, so the three agree. Shapes without token
    // counts skip both draws.
    if (shape.token_counts) {
      std::int64_t input = rng.between(20, 900);
      std::int64_t output_tokens = rng.between(1000, 4000);
      w.raw(",\"input_tokens\":" + std::to_string(input) + ",\"output_tokens\":" +
            std::to_string(output_tokens) + ",\"total_tokens\":" +
            std::to_string(input + output_tokens));
    }
    w.raw("}");
  };
  auto id = [&] {
    w.key("request_id");
    w.str(request_id);
  };
  // Each row is a permutation of 0 = output, 1 = usage and 2 = request_id, so each member is
  // written exactly once. Row 3, {1, 2, 0}, puts output last.
  constexpr std::array<std::array<int, 3>, 6> TOP = {
      {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  w.raw("{");
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) w.raw(",");
    switch (TOP[static_cast<std::size_t>(shape.top_order)][i]) {
      case 0: output(); break;
      case 1: usage(); break;
      default: id(); break;
    }
  }
  w.raw("}");
}

// One content item of a grown answer, led by a comma; its long strings are cut to about
// `room` bytes so that small answers end close to their size.
void content_item(Writer& w, Rng& rng, std::size_t room) {
  // The draw happens even when `room` then overrides it. A wanted length of 900 becomes 300 with
  // 300 bytes of room, and 40 with 10 bytes. The two prose cases use this; the other kinds of item
  // ignore `room` and may exceed it.
  auto length = [&](std::int64_t low, std::int64_t high) {
    auto wanted = static_cast<std::size_t>(rng.between(low, high));
    return wanted < room ? wanted : (room < 40 ? 40 : room);
  };
  w.raw(",{");
  switch (rng.below(6)) {
    case 0:
      w.key("text");
      w.str(prose(rng, length(200, 2000)));
      break;
    case 1:
      w.key("text");
      // The source text is a third of the wanted length because escapes inflate it: a two-byte
      // character becomes six bytes, a four-byte one twelve.
      w.str_u(prose(rng, length(100, 800) / 3), rng.chance(30));
      w.raw(",");
      w.key("lang");
      w.str(rng.chance(50) ? "zh" : "ja");
      break;
    case 2:
      // The same key as in the first content item, with another address: a reader that takes a
      // later "image" instead of the one in content[0] ends up with a wrong answer.
      w.key("image");
      w.str(image_address(rng));
      break;
    case 3: {
      w.key("box");
      w.raw("[");
      for (int i = 0; i < 4; ++i) {
        if (i > 0) w.raw(",");
        w.uint(static_cast<std::uint64_t>(rng.between(0, 2048)));
      }
      w.raw("],");
      w.key("score");
      // Ranges from 0.000000 to 0.999999; a draw of 42 is written 0.000042.
      w.decimal(rng.between(0, 999999), 6);
      w.raw(",");
      w.key("label");
      w.str(token(rng, static_cast<std::size_t>(rng.between(3, 12)), "abcdefghijklmnopqrstuvwxyz"));
      break;
    }
    case 4: {
      w.key("tokens");
      w.raw("[");
      // One count serves both arrays, so there is a logprob for each token.
      std::int64_t count = rng.between(16, 64);
      for (std::int64_t i = 0; i < count; ++i) {
        if (i > 0) w.raw(",");
        w.uint(static_cast<std::uint64_t>(rng.between(0, 151643)));
      }
      w.raw("],");
      w.key("logprobs");
      w.raw("[");
      for (std::int64_t i = 0; i < count; ++i) {
        if (i > 0) w.raw(",");
        // The number of fraction digits varies from 5 to 7, so the same mantissa differs in scale:
        // -9999999 is -99.99999 with 5 digits and -0.9999999 with 7.
        w.decimal(-rng.between(0, 9999999), 5 + static_cast<int>(rng.below(3)));
      }
      w.raw("]");
      break;
    }
    default:
      w.key("metadata");
      w.raw("{");
      w.key("seed");
      // Dropping one bit keeps the seed below 2^63, so it also fits a signed 64-bit integer.
      w.uint(rng.next() >> 1);
      w.raw(",");
      w.key("steps");
      w.sint(rng.between(20, 50));
      w.raw(",");
      w.key("guidance");
      w.decimal(rng.between(10, 150), 1);
      w.raw(",");
      w.key("negative_prompt");
      w.str(prose(rng, 60));
      w.raw(",");
      w.key("watermark");
      w.raw(rng.chance(50) ? "true" : "false");
      w.raw(",");
      w.key("style");
      // The value is either a null or a string, so the type under this key changes from item to
      // item.
      w.raw(rng.chance(50) ? "null" : "\"<auto>\"");
      w.raw("}");
      break;
  }
  w.raw("}");
}

}  // namespace

std::string escape_json(std::string_view text) {
  std::string out;
  // Only a starting capacity: each escape makes the result longer than the text.
  out.reserve(text.size());
  for (char c : text) {
    // As a signed char, a UTF-8 byte of 0x80 or more would be negative and fall under the `< 0x20`
    // test below; unsigned, it is copied unchanged.
    auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += HEX[b >> 4];
          out += HEX[b & 0xFu];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::vector<Corpus> small_answers() {
  std::vector<Corpus> answers;
  for (std::size_t i = 0; i < SHAPES.size(); ++i) {
    // A generator per answer keeps them independent: a change to the draws of one shape leaves the
    // other answers as they were.
    Rng rng(0x5EED0000 + i);
    Corpus corpus;
    corpus.name = "answer_0.5k_" + std::to_string(i);
    // The address has to be the first thing drawn, before write_answer() draws the request id.
    // grown_answer() repeats this order with the same seed to arrive at the same two values.
    corpus.image = image_address(rng);
    Writer w(corpus.text);
    // Adds nothing, so the content array holds just the image item.
    write_answer(w, rng, SHAPES[i], corpus.image, [](Writer&) {});
    answers.push_back(std::move(corpus));
  }
  return answers;
}

Corpus grown_answer(std::size_t target_bytes, std::uint64_t variant) {
  Rng rng(0x5EED0000);  // the first small answer's seed: the same address and request id
  // The extra items draw from a stream of their own, so neither their number nor `variant`
  // disturbs the address, the request id or the image size drawn from `rng`.
  Rng items(0x6A0B0000 + variant);
  Corpus corpus;
  corpus.name = "answer_grown";
  corpus.image = image_address(rng);
  // The slack is for a last item that runs past the target, so that the text need not be
  // reallocated while it grows.
  corpus.text.reserve(target_bytes + 4096);
  Writer w(corpus.text);
  // The answer ends with the tail written after the content array, which is at most ~250 bytes
  // (its usage and request id); stop adding items once the next one would overshoot.
  constexpr std::size_t TAIL = 256;
  write_answer(w, rng, SHAPES[0], corpus.image, [&](Writer& inner) {
    // The condition keeps the room passed on at 1 or more, so the unsigned subtraction cannot
    // wrap. With a target of 4096 and 3700 bytes written, 3956 is below 4096 and the next item
    // gets 140 bytes of room. A target too small for any item leaves the plain small answer.
    while (inner.size() + TAIL < target_bytes)
      content_item(inner, items, target_bytes - TAIL - inner.size());
  });
  return corpus;
}

Corpus twitter_like(std::size_t target_bytes) {
  Rng rng(0x7A1770000);
  Corpus corpus;
  corpus.name = "twitter_like";
  std::string& out = corpus.text;
  out.reserve(target_bytes + 8192);
  Writer w(out);
  constexpr std::array<std::string_view, 6> NAMES = {"青木 葵", "Мария Иванова", "José Núñez",
                                                     "李小龙", "ゆき🌸", "Alex Smith"};
  constexpr std::array<std::string_view, 5> ZONES = {"Tokyo", "Osaka", "Beijing", "Moscow",
                                                     "Pacific Time (US & Canada)"};
  constexpr std::array<std::string_view, 7> DAYS = {"Mon", "Tue", "Wed", "Thu",
                                                    "Fri", "Sat", "Sun"};
  w.raw("{\"statuses\":[");
  std::uint64_t id = 505874924095815681ULL;
  bool first = true;
  // The opening is 13 bytes, so a target of 525 or less gives an empty statuses array. A status is
  // longer than the 512 bytes held back, so the last one can carry the text past the target.
  while (w.size() + 512 < target_bytes) {
    if (!first) w.raw(",");
    first = false;
    // Adding at least 1 keeps the ids strictly increasing, so the last one is the true maximum
    // written as max_id at the end.
    id += static_cast<std::uint64_t>(rng.between(1, 100000));
    // The upper end is beyond the signed 32-bit range, so a reader needs a wider integer for some
    // user ids.
    std::uint64_t user_id = static_cast<std::uint64_t>(rng.between(10000, 2999999999));
    // Drawn once per status and used in three places that have to agree: the mention that opens
    // the text, the user's screen_name and the user_mentions entry.
    std::string screen = token(rng, static_cast<std::size_t>(rng.between(5, 14)),
                               "abcdefghijklmnopqrstuvwxyz0123456789_");
    // The hour is a literal 1 and one drawn digit, giving 10 to 19, and minutes and seconds start
    // at 10, so no field needs zero padding. The weekday is drawn apart from the date and need not
    // match it.
    std::string created = std::string(rng.pick(DAYS)) + " Aug " +
                          std::to_string(rng.between(10, 28)) + " 1" +
                          std::to_string(rng.between(0, 9)) + ":" +
                          std::to_string(rng.between(10, 59)) + ":" +
                          std::to_string(rng.between(10, 59)) + " +0000 2014";
    w.raw("{\"metadata\":{\"result_type\":\"recent\",\"iso_language_code\":\"ja\"},");
    w.key("created_at");
    w.str(created);
    w.raw(",");
    w.key("id");
    w.uint(id);
    w.raw(",");
    w.key("id_str");
    w.str(std::to_string(id));
    w.raw(",");
    w.key("text");
    std::string text = "@" + screen + " " + prose(rng, static_cast<std::size_t>(rng.between(40, 140)));
    if (rng.chance(70))
      w.str_u(text);
    else
      w.str(text);
    // Written with raw(), so the quotes and slashes inside the string are escaped by hand here.
    w.raw(",\"source\":\"<a href=\\\"https:\\/\\/mobile.example.com\\\" rel=\\\"nofollow\\\">"
          "Example for iPhone<\\/a>\",\"truncated\":false,");
    // One draw decides both reply fields, so they are either both numbers or both null.
    bool reply = rng.chance(40);
    w.key("in_reply_to_status_id");
    if (reply) w.uint(id - 1000); else w.raw("null");
    w.raw(",");
    w.key("in_reply_to_user_id");
    if (reply) w.uint(user_id + 7); else w.raw("null");
    w.raw(",\"user\":{");
    w.key("id");
    w.uint(user_id);
    w.raw(",");
    w.key("id_str");
    w.str(std::to_string(user_id));
    w.raw(",");
    w.key("name");
    w.str_u(std::string(rng.pick(NAMES)));
    w.raw(",");
    w.key("screen_name");
    w.str(screen);
    w.raw(",");
    w.key("location");
    w.str_u(rng.chance(50) ? "東京都 渋谷区" : "");
    w.raw(",");
    w.key("description");
    w.str_u(prose(rng, static_cast<std::size_t>(rng.between(20, 160))));
    w.raw(",\"url\":null,\"entities\":{\"description\":{\"urls\":[]}},\"protected\":false,");
    w.key("followers_count");
    w.uint(static_cast<std::uint64_t>(rng.between(0, 50000)));
    w.raw(",");
    w.key("friends_count");
    w.uint(static_cast<std::uint64_t>(rng.between(0, 5000)));
    w.raw(",");
    w.key("listed_count");
    w.uint(static_cast<std::uint64_t>(rng.between(0, 300)));
    w.raw(",");
    w.key("created_at");
    w.str(created);
    w.raw(",");
    w.key("favourites_count");
    w.uint(static_cast<std::uint64_t>(rng.between(0, 90000)));
    w.raw(",");
    w.key("utc_offset");
    w.sint(rng.chance(50) ? 32400 : -25200);
    w.raw(",");
    w.key("time_zone");
    w.str(rng.pick(ZONES));
    w.raw(",\"geo_enabled\":");
    w.raw(rng.chance(30) ? "true" : "false");
    w.raw(",\"verified\":false,");
    w.key("statuses_count");
    w.uint(static_cast<std::uint64_t>(rng.between(1, 300000)));
    w.raw(",\"lang\":\"ja\",\"contributors_enabled\":false,\"is_translator\":false,");
    w.raw("\"profile_background_color\":\"C0DEED\",");
    w.raw("\"profile_image_url_https\":\"https:\\/\\/pbs.example.com\\/profile_images\\/");
    w.raw(std::to_string(rng.between(100000000, 999999999)) + "\\/" + token(rng, 8) +
          "_normal.jpeg\",");
    w.raw("\"profile_link_color\":\"0084B4\",\"profile_text_color\":\"333333\","
          "\"default_profile\":true,\"following\":false,\"notifications\":false},");
    w.raw("\"geo\":null,\"coordinates\":null,\"place\":null,\"contributors\":null,");
    w.key("retweet_count");
    w.uint(static_cast<std::uint64_t>(rng.between(0, 3000)));
    w.raw(",");
    w.key("favorite_count");
    w.uint(static_cast<std::uint64_t>(rng.between(0, 3000)));
    w.raw(",\"entities\":{\"hashtags\":[");
    // May be 0, which leaves an empty hashtags array.
    std::int64_t tags = rng.between(0, 3);
    for (std::int64_t t = 0; t < tags; ++t) {
      if (t > 0) w.raw(",");
      w.raw("{");
      w.key("text");
      w.str_u(rng.chance(50) ? "拡散希望" : "フォロー");
      // A made-up position, not the place of the tag in the text. The span of 5 covers a # and the
      // four characters of either tag.
      std::int64_t at = rng.between(0, 100);
      w.raw(",\"indices\":[" + std::to_string(at) + "," + std::to_string(at + 5) + "]}");
    }
    w.raw("],\"symbols\":[],\"urls\":[],\"user_mentions\":[{");
    w.key("screen_name");
    w.str(screen);
    w.raw(",");
    w.key("name");
    w.str_u(std::string(rng.pick(NAMES)));
    w.raw(",");
    w.key("id");
    w.uint(user_id + 7);
    w.raw(",");
    w.key("id_str");
    w.str(std::to_string(user_id + 7));
    // These indices do match the text, which starts with @ and the screen name: a name of 6
    // characters gives [0,7].
    w.raw(",\"indices\":[0," + std::to_string(screen.size() + 1) + "]}]},");
    w.raw("\"favorited\":false,\"retweeted\":false,\"lang\":\"ja\"}");
  }
  w.raw("],\"search_metadata\":{\"completed_in\":0.087,\"max_id\":" + std::to_string(id) +
        ",\"query\":\"%E4%B8%80\",\"count\":100,\"since_id\":0}}");
  return corpus;
}

Corpus numbers_heavy(std::size_t target_bytes) {
  Rng rng(0xC0FFEE00);
  Corpus corpus;
  corpus.name = "numbers";
  std::string& out = corpus.text;
  out.reserve(target_bytes + 65536);
  Writer w(out);
  w.raw("{\"type\":\"FeatureCollection\",\"features\":[");
  bool first = true;
  std::uint64_t feature = 0;
  // Starts a feature only while more than 1024 bytes are left; the point loop inside then stops
  // early by itself, so the last feature is cut short rather than running far past the target.
  while (w.size() + 1024 < target_bytes) {
    if (!first) w.raw(",");
    first = false;
    ++feature;
    w.raw("{\"type\":\"Feature\",\"properties\":{");
    w.key("name");
    w.str("region-" + std::to_string(feature));
    w.raw(",");
    w.key("id");
    // Leaves 40 bits, so most of these ids do not fit 32 bits.
    w.uint(rng.next() >> 24);
    w.raw(",");
    w.key("population");
    w.uint(static_cast<std::uint64_t>(rng.between(0, 40000000)));
    w.raw(",");
    w.key("area");
    // Ranges from 10.00 to 9999999.99.
    w.decimal(rng.between(1000, 999999999), 2);
    w.raw(",");
    w.key("elevations");
    w.raw("[");
    std::int64_t heights = rng.between(50, 200);
    for (std::int64_t i = 0; i < heights; ++i) {
      if (i > 0) w.raw(",");
      w.sint(rng.between(-400, 8800));
    }
    w.raw("]},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[");
    // A random walk of lon/lat pairs with six decimals, like a coastline.
    std::int64_t lon = rng.between(-141000000, -52000000);
    // Coordinates are held as whole millionths of a degree, so the walk adds integers and
    // decimal() only places the point: 41000000 is written 41.000000. A step of at most 20000 is
    // 0.02 degrees.
    std::int64_t lat = rng.between(41000000, 83000000);
    std::int64_t points = rng.between(200, 1200);
    // The size is tested before each point, and the 256 bytes held back leave room for that point
    // and the closing brackets. If the elevations have already used up the space, no point is
    // written and the ring is an empty array, which is still valid JSON.
    for (std::int64_t i = 0; i < points && w.size() + 256 < target_bytes; ++i) {
      if (i > 0) w.raw(",");
      lon += rng.between(-20000, 20000);
      lat += rng.between(-20000, 20000);
      w.raw("[");
      w.decimal(lon, 6);
      w.raw(",");
      w.decimal(lat, 6);
      w.raw("]");
    }
    w.raw("]]}}");
  }
  w.raw("]}");
  return corpus;
}

}  // namespace corvane::bench
