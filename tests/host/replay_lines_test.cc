// The line formats of `corvane-host replay`: reading recorded requests, writing outcomes.
#include "replay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "corvane/json/reader.h"

namespace corvane::host {
namespace {

using namespace std::string_view_literals;

// Tables of input lines go through read_replay_line, and the result is compared with the parts to
// store or with the exact error text. The tests after them pin what replay writes: the JSON line
// for each outcome, the repair of text that is not UTF-8, the closing summary and the progress
// text. Everything works on strings in memory, and no test leaves state for another, so each can
// run alone and in whatever order.
struct AcceptedLine {
  std::string_view line;
  // std::nullopt stands for a line without the key, while the text "null" stands for a stored
  // null; the test keeps the two apart.
  std::optional<std::string_view> provider;  // JSON text of the value to store
  // Holds the bytes after decoding. An empty text differs from std::nullopt: the first is a body
  // of no bytes, the second no body.
  std::optional<std::string_view> body;
};

// The row with "//79AA==" needs the sv suffix on its body: the four bytes end in a zero byte,
// which a view made from a plain literal would drop.
const AcceptedLine ACCEPTED_LINES[] = {
    {R"({"provider":{"name":"n","weight":1},"body_base64":"Zm9v"})", R"({"name":"n","weight":1})",
     "foo"},
    {R"({"provider":null})", "null", std::nullopt},  // a null entry, no body
    {R"({})", std::nullopt, std::nullopt},
    {R"({"provider":[1,2],"body":"x"})", "[1,2]", "x"},  // checked by the plugin, not here
    {R"({"body":"h\u00e9llo\n{}"})", std::nullopt, "h\xC3\xA9llo\n{}"},
    {R"({"body_base64":""})", std::nullopt, ""},  // an empty body is a body
    {R"({"body_base64":"//79AA=="})", std::nullopt, "\xFF\xFE\xFD\0"sv},
    {R"({"body":"x","recorded_at":"2024-05-17T10:00:00Z"})", std::nullopt, "x"},
    {" {\"body\":\"x\"}\t\r", std::nullopt, "x"},  // a line of a file with CRLF line ends
};

TEST(ReadReplayLine, TakesProviderAndBody) {
  for (const AcceptedLine& c : ACCEPTED_LINES) {
    SCOPED_TRACE(c.line);
    auto request = read_replay_line(c.line);
    ASSERT_TRUE(request) << request.error();
    if (c.provider) {
      // Both sides are compared as parsed values, so the spacing of the expected text does not
      // matter.
      auto expected = json::parse_json(*c.provider);
      ASSERT_TRUE(expected);
      ASSERT_TRUE(request->provider.has_value());
      EXPECT_TRUE(*request->provider == *expected);
    } else {
      EXPECT_FALSE(request->provider.has_value());
    }
    EXPECT_EQ(request->upstream_body, c.body);
  }
}

struct RejectedLine {
  std::string_view line;
  std::string_view message;
};

// Messages are matched in full, positions included. The text {"provider":{} has 14 characters, so
// its end is reported at column 14. "Zm9v!" gets the length message although '!' is also invalid,
// so length comes first; "Zm9vZm 9" has 8 characters, passes that check and fails at the space,
// offset 6.
constexpr RejectedLine REJECTED_LINES[] = {
    {"not json", "not JSON: expected ident at line 1 column 2"},
    {R"({"provider":{})", "not JSON: EOF while parsing an object at line 1 column 14"},
    {R"({"body":"a"} {"body":"b"})", "not JSON: trailing characters at line 1 column 14"},
    {"[1]", "not a JSON object"},
    {R"("text")", "not a JSON object"},
    {"null", "not a JSON object"},
    {R"({"body_base64":"Zm9v!"})",
     R"("body_base64" is not base64: length 5 is not a multiple of 4)"},
    {R"({"body_base64":"Zm9vZm 9"})",
     R"("body_base64" is not base64: invalid character at offset 6)"},
    {R"({"body_base64":42})", R"("body_base64" is not a string)"},
    {R"({"body_base64":null})", R"("body_base64" is not a string)"},
    {R"({"body":{"output":{}}})", R"("body" is not a string)"},
    {R"({"body":null})", R"("body" is not a string)"},
    {R"({"body":"a","body_base64":"YQ=="})", R"(both "body" and "body_base64" are given)"},
};

TEST(ReadReplayLine, SaysWhyALineCannotBeReplayed) {
  for (const RejectedLine& c : REJECTED_LINES) {
    SCOPED_TRACE(c.line);
    auto request = read_replay_line(c.line);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), c.message);
  }
}

TEST(IsBlankLine, OnlySpacesTabsAndCarriageReturns) {
  for (std::string_view line : {""sv, " "sv, "\t \r"sv, "\r"sv}) EXPECT_TRUE(is_blank_line(line));
  // A form feed is not blank here, though isspace accepts it. The suffix on "\0"sv makes a view of
  // one zero byte; without it the view would be empty, and so blank.
  for (std::string_view line : {"x"sv, " {} "sv, "\f"sv, "\0"sv}) EXPECT_FALSE(is_blank_line(line));
}

struct OutcomeLine {
  std::string actual;
  std::string_view expected;
};

TEST(OutcomeLines, AreCompactJsonWithTheOutcomeFirst) {
  // The rows separate a missing body (null) from an empty one (""), and show the key changing to
  // converted_body_base64 when the bytes are not UTF-8. Line number 18446744073709551615 is the
  // largest 64-bit unsigned value and must be written with all its digits.
  const OutcomeLine lines[] = {
      {succeeded_line(1, std::nullopt), R"({"outcome":"succeeded","line":1,"converted_body":null})"},
      {succeeded_line(2, protocol::ByteBuffer(std::string(R"({"created":1,"data":[]})"))),
       R"({"outcome":"succeeded","line":2,"converted_body":"{\"created\":1,\"data\":[]}"})"},
      {succeeded_line(3, protocol::ByteBuffer(std::string())),
       R"({"outcome":"succeeded","line":3,"converted_body":""})"},
      {succeeded_line(4, protocol::ByteBuffer(std::string("\xC3\xA9\t\x01"))),
       "{\"outcome\":\"succeeded\",\"line\":4,\"converted_body\":\"\xC3\xA9\\t\\u0001\"}"},
      // Bytes that are not UTF-8 cannot be a JSON string; they go out whole, in base64.
      {succeeded_line(5, protocol::ByteBuffer(std::string("{\"url\":\"\xFF\"}"))),
       R"({"outcome":"succeeded","line":5,"converted_body_base64":"eyJ1cmwiOiL/In0="})"},
      {failed_line(6, "provider is not found"),
       R"({"outcome":"failed","line":6,"message":"provider is not found"})"},
      {fatal_line(7, R"(Error("missing field `weight`", line: 0, column: 0))"),
       R"json({"outcome":"fatal","line":7,"message":"Error(\"missing field `weight`\", )json"
       R"json(line: 0, column: 0)"})json"},
      {invalid_input_line(18446744073709551615U, "not a JSON object"),
       R"({"outcome":"invalid_input","line":18446744073709551615,"message":"not a JSON object"})"},
      // A diagnostic is always written as a string: a stray byte becomes U+FFFD.
      {invalid_input_line(9, "bad \xFF byte"),
       "{\"outcome\":\"invalid_input\",\"line\":9,\"message\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const OutcomeLine& c : lines) EXPECT_EQ(c.actual, c.expected);
}

TEST(ToValidUtf8, ReplacesEachStrayByteAndKeepsTheRest) {
  EXPECT_EQ(to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // C3 opens a two-byte sequence, but '(' cannot continue it, so C3 alone is replaced and '('
  // stays.
  EXPECT_EQ(to_valid_utf8("a\xC3(b"), "a\xEF\xBF\xBD(b");
  // The first two bytes of a three-byte sequence cut short give two replacements, not one for the
  // whole fragment.
  EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // These bytes would encode the surrogate U+D800, which UTF-8 forbids, so all three are replaced.
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ReplaySummary, CountsEachOutcome) {
  ReplayTally tally;
  // The counts add up: 4 + 2 + 1 + 1 outcomes and 1 blank line make 9.
  tally.lines = 9;
  tally.blank = 1;
  tally.succeeded = 4;
  tally.failed = 2;
  tally.fatal = 1;
  tally.invalid_input = 1;
  EXPECT_FALSE(tally.all_succeeded());
  EXPECT_EQ(replay_summary(tally, 1.234),
            "corvane-host: replay: 9 lines read: 4 succeeded, 2 failed, 1 fatal, 1 invalid_input, "
            "1 blank; 1.23 s\n");
  // Now 4 succeeded and 1 blank make 5: a blank line does not stop a run from counting as fully
  // succeeded.
  tally.lines = 5;
  tally.failed = tally.fatal = tally.invalid_input = 0;
  EXPECT_TRUE(tally.all_succeeded());
}

TEST(ReplayProgress, GivesTheShareWhenTheSizeIsKnown) {
  ReplayTally tally;
  tally.lines = 120;
  EXPECT_EQ(replay_progress(tally, 3 * 1024 * 1024 + 512 * 1024, std::nullopt),
            "corvane-host: replay: 120 lines, 3.5 MiB");
  EXPECT_EQ(replay_progress(tally, 1024 * 1024, 4 * 1024 * 1024),
            "corvane-host: replay: 120 lines, 1.0 MiB of 4.0 MiB (25 %)");
  // A known size of 0 gives no total and no share, as a percentage of zero would mean dividing by
  // it.
  EXPECT_EQ(replay_progress(tally, 10, 0), "corvane-host: replay: 120 lines, 0.0 MiB");
}

}  // namespace
}  // namespace corvane::host
