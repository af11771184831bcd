// The image response adapter, driven through the loaded plugin: every outcome of the failure
// table, the URL's suffix test, the exact converted bytes and the clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/protocol/contract_violation.h"
#include "plugin_test_support.h"

namespace corvane::plugin_test {
namespace {

using protocol::TaskStatus;

// The suffix that decides whether the adapter converts. MATCHING ends with these 54 bytes and
// OTHER does not.
constexpr std::string_view PATH = "/api/v1/services/aigc/multimodal-generation/generation";
constexpr std::string_view MATCHING =
    R"({"name":"tovaro","api_url":"https://models.example.com/api/v1/services/aigc/multimodal-generation/generation","weight":1})";
constexpr std::string_view OTHER =
    R"({"name":"other","api_url":"https://models.example.com/v1/chat/completions","weight":1})";
constexpr std::string_view ANSWER =
    R"({"output":{"choices":[{"message":{"content":[{"image":"https://img.example.com/a.png"}]}}]}})";
// The created value is NOW written out and the url is the image of ANSWER, so a change to either
// constant must be made here too. The comparison is byte for byte, which also fixes the member
// order and the absence of spaces.
constexpr std::string_view CONVERTED =
    R"({"created":1700000000,"data":[{"url":"https://img.example.com/a.png"}]})";
constexpr std::int64_t NOW = 1700000000;
// run_case puts this text into the context before the drive, so that a body left alone can be told
// from one that was replaced.
constexpr std::string_view PREVIOUS = "the converted body held before";

// These messages are compared whole, so a change of wording in the adapter shows up as a failing
// case.
constexpr std::string_view NO_PROVIDER = "provider is not found";
constexpr std::string_view NO_IMAGE = "image field is not found";
constexpr std::string_view BEFORE_EPOCH = "second time provided was later than self";

// The value tells run_case how the drive must end and what must be left in the context. Converted
// and Untouched both need a successful drive and differ in the converted body alone.
enum class Expect {
  Converted,  // success; `expected` is the new converted body
  Untouched,  // success; the converted body is kept
  Failed,     // a PluginError of kind 0 with the message `expected`
  Fatal,      // ContractViolation with the text `expected`; the task is Abandoned
};

// The texts are views and own nothing. A case built from a temporary string would dangle, so tests
// that compose a text keep it in a named variable until run_case returns.
struct AdapterCase {
  std::string_view name;
  // nullopt stores no entry at all, while the text null stores an entry holding JSON null. The
  // table expects the same failure for both.
  std::optional<std::string_view> provider;  // JSON text stored under the provider key
  std::optional<std::string_view> body;      // the upstream body; nullopt: none
  Expect expect;
  // run_case does not read this for Untouched, so it may then be empty or hold anything.
  std::string_view expected;
};

const AdapterCase ADAPTER_CASES[] = {
    {"converted", MATCHING, ANSWER, Expect::Converted, CONVERTED},
    {"other provider keeps the body", OTHER, ANSWER, Expect::Untouched, {}},
    {"extra members are ignored", MATCHING,
     R"({"request_id":"r1","output":{"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":[{"image":"https://img.example.com/a.png","text":"t"}]}}]},"usage":{"image_count":1}})",
     Expect::Converted, CONVERTED},
    {"empty image", MATCHING,
     R"({"output":{"choices":[{"message":{"content":[{"image":""}]}}]}})", Expect::Converted,
     R"({"created":1700000000,"data":[{"url":""}]})"},
    {"escapes in the image address", MATCHING,
     R"({"output":{"choices":[{"message":{"content":[{"image":"q\"b\\s\/\u0001\b\f\n\r\t\u001B\u001F\u007f\u00e9é\ud83d\ude00"}]}}]}})",
     Expect::Converted,
     R"({"created":1700000000,"data":[{"url":"q\"b\\s/\u0001\b\f\n\r\t\u001b\u001f)"
     "\x7f"
     "éé\xF0\x9F\x98\x80"
     R"("}]})"},
    {"the last of a repeated key", MATCHING,
     R"({"output":{"choices":[{"message":{"content":[{"image":"a","image":"b"}]}}]}})",
     Expect::Converted, R"({"created":1700000000,"data":[{"url":"b"}]})"},

    // The provider comes first.
    {"no provider", std::nullopt, ANSWER, Expect::Failed, NO_PROVIDER},
    {"no provider and no body", std::nullopt, std::nullopt, Expect::Failed, NO_PROVIDER},
    {"no provider and a bad body", std::nullopt, "<html>", Expect::Failed, NO_PROVIDER},
    {"null provider", "null", ANSWER, Expect::Failed, NO_PROVIDER},
    {"malformed provider", R"({"api_url":"https://models.example.com","weight":1})", ANSWER,
     Expect::Fatal,
     "Failed to deserialize model provider value: Error(\"missing field `name`\", line: 0, "
     "column: 0)"},
    {"provider but no body", MATCHING, std::nullopt, Expect::Fatal,
     "the context has no upstream body, although the host must supply one before a response "
     "converter runs"},

    // The body must be one JSON document.
    {"empty body", MATCHING, "", Expect::Failed, "EOF while parsing a value at line 1 column 0"},
    {"blank body", MATCHING, "  ", Expect::Failed, "EOF while parsing a value at line 1 column 2"},
    {"not JSON", MATCHING, "<html>", Expect::Failed, "expected value at line 1 column 1"},
    {"not JSON, other provider", OTHER, "<html>", Expect::Failed,
     "expected value at line 1 column 1"},
    {"cut short", MATCHING, R"({"output":)", Expect::Failed,
     "EOF while parsing a value at line 1 column 10"},
    {"text after the document", OTHER,
     "{\"output\":{\"choices\":[{\"message\":{\"content\":[{\"image\":\"u\"}]}}]}}\n{}",
     Expect::Failed, "trailing characters at line 2 column 1"},

    // The walk reaches a string or nothing.
    {"empty object", MATCHING, "{}", Expect::Failed, NO_IMAGE},
    {"array document", MATCHING, "[]", Expect::Failed, NO_IMAGE},
    {"string document", MATCHING, R"("https://img.example.com/a.png")", Expect::Failed, NO_IMAGE},
    {"no output wrapper", MATCHING,
     R"({"choices":[{"message":{"content":[{"image":"u"}]}}]})", Expect::Failed, NO_IMAGE},
    {"empty choices", MATCHING, R"({"output":{"choices":[]}})", Expect::Failed, NO_IMAGE},
    {"choices an object", MATCHING,
     R"({"output":{"choices":{"0":{"message":{"content":[{"image":"u"}]}}}}})", Expect::Failed,
     NO_IMAGE},
    {"content an object", MATCHING,
     R"({"output":{"choices":[{"message":{"content":{"image":"u"}}}]}})", Expect::Failed, NO_IMAGE},
    {"empty content", MATCHING, R"({"output":{"choices":[{"message":{"content":[]}}]}})",
     Expect::Failed, NO_IMAGE},
    {"first item without image", MATCHING,
     R"({"output":{"choices":[{"message":{"content":[{"text":"a cat"}]}}]}})", Expect::Failed,
     NO_IMAGE},
    {"image in the second content item", MATCHING,
     R"({"output":{"choices":[{"message":{"content":[{"text":"a cat"},{"image":"u"}]}}]}})",
     Expect::Failed, NO_IMAGE},
    {"image in the second choice", MATCHING,
     R"({"output":{"choices":[{"message":{}},{"message":{"content":[{"image":"u"}]}}]}})",
     Expect::Failed, NO_IMAGE},
    {"image a number", MATCHING,
     R"({"output":{"choices":[{"message":{"content":[{"image":1}]}}]}})", Expect::Failed, NO_IMAGE},
    {"image null", MATCHING,
     R"({"output":{"choices":[{"message":{"content":[{"image":null}]}}]}})", Expect::Failed,
     NO_IMAGE},
    {"image an object", MATCHING,
     R"({"output":{"choices":[{"message":{"content":[{"image":{"url":"u"}}]}}]}})",
     Expect::Failed, NO_IMAGE},
    {"image an array", MATCHING,
     R"({"output":{"choices":[{"message":{"content":[{"image":["u"]}]}}]}})", Expect::Failed,
     NO_IMAGE},
    {"key in another case", MATCHING,
     R"({"output":{"choices":[{"message":{"content":[{"Image":"u"}]}}]}})", Expect::Failed,
     NO_IMAGE},
    {"no image, other provider", OTHER, R"({"output":{"choices":[]}})", Expect::Failed, NO_IMAGE},
};

// Runs one case on a context that already holds a converted body, and checks the outcome and
// everything that the outcome must leave alone.
void run_case(host::Plugin& plugin, const AdapterCase& c) {
  // Adds the case name to failures reported below, which would otherwise all point at the same
  // lines.
  SCOPED_TRACE(c.name);
  // Declared before the context because the counted buffer may still be in the context when this
  // function ends, and its release must find the counter alive.
  ReleaseCounter previous;
  protocol::HttpContext context;
  if (c.provider) store_provider(context, *c.provider);
  // The buffer refers to the case's own bytes without copying them, which the address check at the
  // end relies on. The text behind the case must therefore outlive the context.
  if (c.body) context.upstream_body = protocol::ByteBuffer::from_static(*c.body);
  context.converted_body = previous.buffer(PREVIOUS);
  // Kept so that the old body can be recognised by address and not just by equal text.
  const std::byte* previous_bytes = context.converted_body->data();

  host::Task task = plugin.execute(context);
  switch (c.expect) {
    case Expect::Converted:
    case Expect::Untouched: {
      auto result = task.drive();
      // A failed ASSERT leaves run_case but not the caller's loop, so the remaining cases still
      // run. The error is read only when the assertion fails, since a successful result has none.
      ASSERT_TRUE(result) << result.error().message;
      break;
    }
    case Expect::Failed: {
      auto result = task.drive();
      ASSERT_FALSE(result);
      // Kind and message are compared together, and the message must match in full.
      EXPECT_EQ(result.error(), (host::PluginError{0, std::string(c.expected)}));
      break;
    }
    case Expect::Fatal:
      // A broken contract leaves the drive as an exception. StrEq asks for the exact text, where
      // the boundary tests look for a part of it.
      EXPECT_THAT([&] { (void)task.drive(); },
                  testing::ThrowsMessage<protocol::ContractViolation>(
                      testing::StrEq(std::string(c.expected))));
      break;
  }
  // An ordinary failure still finishes the task. Only the thrown violation leaves it Abandoned.
  EXPECT_EQ(status_of(task),
            c.expect == Expect::Fatal ? TaskStatus::Abandoned : TaskStatus::Finished);

  ASSERT_TRUE(context.converted_body);
  if (c.expect == Expect::Converted) {
    // Storing the new body must drop the old one exactly once: 0 would mean that something still
    // holds it, 2 that it was released twice.
    EXPECT_EQ(previous.releases, 1);
    EXPECT_EQ(context.converted_body->view(), c.expected);
  } else {
    EXPECT_EQ(previous.releases, 0);
    // After a success without conversion, a failure or a violation, the context must hold the very
    // same buffer, not an equal copy.
    EXPECT_EQ(context.converted_body->data(), previous_bytes);
    EXPECT_EQ(context.converted_body->view(), PREVIOUS);
  }
  if (c.body) {
    ASSERT_TRUE(context.upstream_body);
    EXPECT_EQ(context.upstream_body->view(), *c.body);
    // The adapter may read the upstream body but must not consume, replace or copy it, whatever
    // the outcome.
    EXPECT_EQ(context.upstream_body->data(), reinterpret_cast<const std::byte*>(c.body->data()));
  } else {
    EXPECT_FALSE(context.upstream_body);
  }
}

class ImageAdapter : public testing::Test {
 protected:
  host::Plugin plugin_ = load_test_clock_plugin();
  // Fixes the time at NOW, which makes the created value in CONVERTED predictable. Members are
  // destroyed in reverse order, so the clock goes before the plugin.
  ScopedClock clock_{NOW};
};

TEST_F(ImageAdapter, GivesEachOutcomeOfTheTable) {
  for (const AdapterCase& c : ADAPTER_CASES) run_case(plugin_, c);
}

// The test is a plain, case-sensitive comparison of the last 54 bytes and does not parse the
// address. That is why a lone path or a doubled one matches, while a trailing slash, a query or a
// fragment after the path does not.
TEST_F(ImageAdapter, ConvertsOnlyWhenTheUrlEndsWithTheGenerationPath) {
  struct UrlCase {
    std::string url;
    bool matches;
  };
  const std::string host = "https://models.example.com";
  const UrlCase cases[] = {
      {host + std::string(PATH), true},
      {std::string(PATH), true},  // exactly the 54-byte path
      {"x" + std::string(PATH), true},
      {std::string(PATH) + std::string(PATH), true},
      {host + std::string(PATH) + "/", false},
      {host + std::string(PATH) + "?async=1", false},
      {host + std::string(PATH) + "#top", false},
      {host + "/api/v1/services/aigc/multimodal-generation/Generation", false},
      {host + "/API/v1/services/aigc/multimodal-generation/generation", false},
      {std::string(PATH.substr(1)), false},                  // 53 bytes: no leading slash
      {std::string(PATH.substr(0, PATH.size() - 1)), false},  // 53 bytes: last letter cut
      {"", false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    // Named because AdapterCase keeps a view of it, which must stay valid through run_case.
    const std::string provider = provider_with_url(c.url);
    run_case(plugin_, AdapterCase{"url", provider, ANSWER,
                                  c.matches ? Expect::Converted : Expect::Untouched, CONVERTED});
  }
}

// run_case seeds a converted body first, so this test covers the store into an empty slot.
TEST_F(ImageAdapter, StoresABodyWhenNoneWasHeld) {
  protocol::HttpContext context;
  store_provider(context, MATCHING);
  context.upstream_body = protocol::ByteBuffer::from_static(ANSWER);
  host::Task task = plugin_.execute(context);
  ASSERT_TRUE(task.drive());
  ASSERT_TRUE(context.converted_body);
  EXPECT_EQ(context.converted_body->view(), CONVERTED);
  // The task is still alive here, so a count of 1 shows that it keeps no share in the body that it
  // stored.
  EXPECT_EQ(context.converted_body->holders(), 1u);
}

// The seconds are cut to 32 bits by dropping the high part, not by clamping. 4294967296 is 2 to
// the power 32 and gives 0, five more gives 5, and the largest 64-bit value has all its low bits
// set and gives 4294967295.
TEST(ImageAdapterClock, CreatedIsTheLow32BitsOfTheSeconds) {
  host::Plugin plugin = load_test_clock_plugin();
  struct ClockCase {
    std::int64_t seconds;
    std::string_view created;
  };
  const ClockCase cases[] = {
      {0, "0"},
      {NOW, "1700000000"},
      {4294967295, "4294967295"},
      {4294967296, "0"},
      {4294967296 + 5, "5"},
      {std::numeric_limits<std::int64_t>::max(), "4294967295"},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.seconds);
    // A new clock for each round changes the time that the already loaded plugin sees, so no
    // reload is needed.
    ScopedClock clock(c.seconds);
    // The composed text lives in this variable while the case holds a view of it.
    const std::string expected =
        R"({"created":)" + std::string(c.created) + R"(,"data":[{"url":"https://img.example.com/a.png"}]})";
    run_case(plugin, AdapterCase{"clock", MATCHING, ANSWER, Expect::Converted, expected});
  }
}

TEST(ImageAdapterClock, BeforeTheEpochFailsOnceTheImageWasFound) {
  host::Plugin plugin = load_test_clock_plugin();
  // The two ends of the negative range: one second before the epoch, and the smallest value, whose
  // negation does not fit in 64 bits.
  for (std::int64_t seconds : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(seconds);
    ScopedClock clock(seconds);
    // This body would convert at a valid time, so the clock alone causes the failure. The
    // converted body from before must survive it.
    run_case(plugin, {"before the epoch", MATCHING, ANSWER, Expect::Failed, BEFORE_EPOCH});
    // The clock is read before the URL is looked at ...
    run_case(plugin, {"before the epoch, other provider", OTHER, ANSWER, Expect::Failed,
                      BEFORE_EPOCH});
    // ... and only after the image was found.
    run_case(plugin, {"before the epoch, no image", MATCHING, "{}", Expect::Failed, NO_IMAGE});
    // The provider check also comes before the clock, so a missing provider is reported whatever
    // the time is.
    run_case(plugin, {"before the epoch, no provider", std::nullopt, ANSWER, Expect::Failed,
                      NO_PROVIDER});
  }
}

TEST(ImageAdapterClock, ShippedPluginReadsTheSystemClock) {
  host::Plugin plugin = load_plugin();
  // If the shipped plugin did read this value, the drive below would fail as a time before the
  // epoch, so its success is part of the check.
  ScopedClock ignored(-1);  // only the test module reads it
  protocol::HttpContext context;
  store_provider(context, MATCHING);
  context.upstream_body = protocol::ByteBuffer::from_static(ANSWER);
  host::Task task = plugin.execute(context);

  auto seconds_now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // The same cut to 32 bits that the adapter applies. Reading the time on both sides of the drive
  // gives bounds for the created value, which cannot be known exactly here.
  const std::uint64_t before = seconds_now() & 0xFFFFFFFFu;
  ASSERT_TRUE(task.drive());
  const std::uint64_t after = seconds_now() & 0xFFFFFFFFu;

  ASSERT_TRUE(context.converted_body);
  const json::JsonValue answer = parse(context.converted_body->view());
  // The pointer is null unless the member is an unsigned number, so a created value written as a
  // string fails at the next assertion and is never dereferenced.
  const std::uint64_t* created = answer["created"].if_unsigned();
  ASSERT_NE(created, nullptr);
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, after);
  // The index is spelled as a size_t because a bare 0 is also a null pointer constant and could be
  // ambiguous between an array index and a text key.
  EXPECT_EQ(answer["data"][std::size_t{0}]["url"], json::JsonValue("https://img.example.com/a.png"));
}

// The message buffers as the host receives them: fixed texts in a buffer of exactly their length,
// the reader's text in a growing one; kind 0 always.
TEST(ImageAdapterMessages, BuffersAreTheHostsToFree) {
  host::Plugin plugin = load_test_clock_plugin();
  struct MessageCase {
    std::optional<std::string_view> provider;
    std::string_view body;
    std::int64_t clock;
    std::string_view message;
    // Tells whether the capacity must equal the length. For the parser's message only the lower
    // bound is checked, as its exact capacity depends on how the buffer grew.
    bool fixed;
  };
  // The first three rows give the fixed texts and the last one a parse error. In its body the
  // closing bracket after the comma is the fourth character, hence column 4.
  const MessageCase cases[] = {
      {std::nullopt, ANSWER, NOW, NO_PROVIDER, true},
      {MATCHING, "{}", NOW, NO_IMAGE, true},
      {MATCHING, ANSWER, -1, BEFORE_EPOCH, true},
      {MATCHING, "[1,]", NOW, "trailing comma at line 1 column 4", false},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.message);
    ScopedClock clock(c.clock);
    protocol::HttpContext context;
    if (c.provider) store_provider(context, *c.provider);
    context.upstream_body = protocol::ByteBuffer::from_static(c.body);
    host::Task task = plugin.execute(context);
    // The raw result keeps the message buffer as the plugin made it. Task::drive would turn it
    // into a PluginError, and the capacity could no longer be seen.
    protocol::DriveResult result = drive_raw(task);
    EXPECT_EQ(result.outcome, protocol::DriveOutcome::Failed);
    EXPECT_EQ(result.kind, 0u);
    ASSERT_NE(result.message.data, nullptr);
    EXPECT_EQ(result.message.view(), c.message);
    if (c.fixed) {
      EXPECT_EQ(result.message.capacity, result.message.length);
    } else {
      EXPECT_GE(result.message.capacity, result.message.length);
    }
    // The raw drive handed the buffer to the test, so each round frees its own.
    protocol::free_owned_text(result.message);
  }
}

}  // namespace
}  // namespace corvane::plugin_test
