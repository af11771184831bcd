// HttpContext: the hand-over of the converted body and the provider lookup in the shared state.
#include "corvane/protocol/http_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "corvane/json/value.h"
#include "corvane/protocol/byte_buffer.h"
#include "corvane/protocol/contract_violation.h"
#include "corvane/protocol/provider.h"

namespace {

using corvane::json::JsonArray;
using corvane::json::JsonObject;
using corvane::json::JsonValue;
using corvane::Result;
using corvane::protocol::ByteBuffer;
using corvane::protocol::ConfiguredPlugin;
using corvane::protocol::ContractViolation;
using corvane::protocol::HttpContext;
using corvane::protocol::Provider;
using corvane::protocol::ProviderView;
using corvane::protocol::RecordError;
using corvane::protocol::PROVIDER_STATE_KEY;
using corvane::protocol::SharedValue;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

// Exercises the two things a converter does with an HttpContext: handing over a converted body and
// reading the provider from the shared state. The SetConvertedBody tests put an old body with an
// observing release rule in place, so that the order of release and store can be checked from
// inside the rule. The LookupProvider tests store a JSON value under the provider key, read it
// back, and then check that the stored value is unchanged and that its shard accepts a writer
// again. Failed lookups must meet the same two conditions as successful ones.
constexpr std::string_view MULTIMODAL_URL =
    "https://models.example.test/api/v1/services/aigc/multimodal-generation/generation";

class SetConvertedBody : public testing::Test {
 protected:
  // What the old body's rule saw of the context when it ran.
  struct OldBodyRule {
    // Borrowed from the fixture and set in SetUp; run dereferences it without a check.
    const HttpContext* context = nullptr;
    int runs = 0;
    bool fails = false;
    std::optional<std::string> converted_body_seen;  // its bytes then, or nothing

    // The release rule given to ByteBuffer::wrap, with this object as its user data. It looks at
    // the context in the middle of set_converted_body, which the test could not do from outside.
    static void run(void* self_pointer) {
      auto& self = *static_cast<OldBodyRule*>(self_pointer);
      ++self.runs;
      const std::optional<ByteBuffer>& body = self.context->converted_body;
      // The bytes are copied because the body changes after the rule returns. No value means that
      // converted_body was absent, while "" means a buffer was there but already empty.
      self.converted_body_seen =
          body ? std::optional<std::string>(body->view()) : std::optional<std::string>();
      // Thrown last, so a failing run is still counted and its view of the context recorded.
      if (self.fails) throw std::runtime_error("the old body's rule failed");
    }
  };

  // The address of the upstream bytes is kept so that later checks notice a reallocation or copy
  // even when the contents are equal.
  void SetUp() override {
    context_.upstream_body = ByteBuffer(std::string(64, 'u'));
    upstream_bytes_ = context_.upstream_body->data();
    old_rule_.context = &context_;
  }

  void expect_upstream_untouched() {
    ASSERT_TRUE(context_.upstream_body);
    EXPECT_EQ(context_.upstream_body->data(), upstream_bytes_);
    EXPECT_EQ(context_.upstream_body->view(), std::string(64, 'u'));
  }

  HttpContext context_;
  const std::byte* upstream_bytes_ = nullptr;
  // Declared after context_ and so destroyed before it. A test that wraps a body with this rule
  // has to replace that body before it ends, or the rule would run on a destroyed object.
  OldBodyRule old_rule_;
};

TEST_F(SetConvertedBody, StoresTheBufferWhereThereWasNone) {
  ByteBuffer body(std::string(R"({"created":1,"data":[{"url":"https://img.example.test/a"}]})"));
  // Taken before the move, since a moved-from buffer holds nothing. The same address with a single
  // holder afterwards proves that the buffer was moved in rather than copied or shared.
  const std::byte* bytes = body.data();
  context_.set_converted_body(std::move(body));
  ASSERT_TRUE(context_.converted_body);
  EXPECT_EQ(context_.converted_body->data(), bytes);
  EXPECT_EQ(context_.converted_body->holders(), 1u);
  expect_upstream_untouched();
}

TEST_F(SetConvertedBody, ReleasesTheOldBodyOnceBeforeStoringTheNewOne) {
  context_.converted_body = ByteBuffer::wrap("old body", 8, &OldBodyRule::run, &old_rule_);
  ByteBuffer body(std::string(32, 'n'));
  const std::byte* bytes = body.data();

  context_.set_converted_body(std::move(body));
  EXPECT_EQ(old_rule_.runs, 1);
  // A value is required here: while the old rule runs, the slot still holds a buffer, one that has
  // already let go of its bytes.
  ASSERT_TRUE(old_rule_.converted_body_seen);
  EXPECT_EQ(*old_rule_.converted_body_seen, "");  // the old body gone, the new not yet there
  ASSERT_TRUE(context_.converted_body);
  EXPECT_EQ(context_.converted_body->data(), bytes);
  expect_upstream_untouched();

  context_.set_converted_body(ByteBuffer::from_static("third"));
  // Still 1: this call replaced the second body, and the counting rule belonged to the first.
  EXPECT_EQ(old_rule_.runs, 1);
  EXPECT_EQ(context_.converted_body->view(), "third");
}

// A failing rule must not cost the caller the new body: the exception reaches the caller, and the
// new bytes are in place all the same.
TEST_F(SetConvertedBody, StoresTheNewBodyWhenTheOldRuleFails) {
  old_rule_.fails = true;
  context_.converted_body = ByteBuffer::wrap("old body", 8, &OldBodyRule::run, &old_rule_);
  ByteBuffer body(std::string(32, 'n'));
  const std::byte* bytes = body.data();

  EXPECT_THROW(context_.set_converted_body(std::move(body)), std::runtime_error);
  EXPECT_EQ(old_rule_.runs, 1);
  ASSERT_TRUE(context_.converted_body);
  EXPECT_EQ(context_.converted_body->data(), bytes);
  expect_upstream_untouched();
}

// Plain JSON values built in place, so that these tests need no reader.
JsonValue object(std::vector<JsonObject::Member> members) {
  return JsonObject::from_members(std::move(members));
}

// Has to describe the same record as expected_provider, so change the two together. The members
// that are null here are the ones left unset there.
JsonValue provider_object() {
  return object({
      {"name", "tovaro"},
      {"api_url", MULTIMODAL_URL},
      {"api_key", "sk-test"},
      {"weight", 3},
      {"target_model_name", nullptr},
      {"request_converter", nullptr},
      {"response_converter", object({{"name", "corvane"}, {"config", object({{"n", 1}})}})},
  });
}

Provider expected_provider() {
  Provider provider;
  provider.name = "tovaro";
  provider.api_url = std::string(MULTIMODAL_URL);
  provider.api_key = "sk-test";
  provider.weight = 3;
  provider.response_converter = ConfiguredPlugin{"corvane", object({{"n", 1}})};
  return provider;
}

class LookupProvider : public testing::Test {
 protected:
  // Asserts that the insert took place, so a test that stores repeatedly under one key removes the
  // old entry first. A failed assertion ends this helper, not the test that called it.
  void store(JsonValue value, std::string_view key = PROVIDER_STATE_KEY) {
    ASSERT_TRUE(context_.state.insert(std::string(key), std::move(value)));
  }

  // The provider key's shard takes a writer: one on another thread gets in and finishes.
  void expect_shard_free() {
    // Tries "neighbour:0", "neighbour:1" and so on until a key falls into the provider key's
    // shard. A key in another shard would not meet a lock left on this one, and the check would
    // pass without proving anything.
    std::string neighbour;
    for (int i = 0; neighbour.empty(); ++i) {
      std::string candidate = "neighbour:" + std::to_string(i);
      if (context_.state.shard_of(candidate) == context_.state.shard_of(PROVIDER_STATE_KEY))
        neighbour = std::move(candidate);
    }
    // The probe first, so that a lock left behind fails the test instead of hanging it.
    bool writable = false;
    std::thread writer([&] {
      writable = context_.state.shard_writable(context_.state.shard_of(PROVIDER_STATE_KEY));
      if (writable) context_.state.insert_or_assign(neighbour, true);
    });
    // The join comes before writable is read, so the plain bool needs no synchronization of its
    // own.
    writer.join();
    ASSERT_TRUE(writable);
    // Takes the helper's own entry out again, so the check can be repeated within one test.
    EXPECT_TRUE(context_.state.remove(neighbour));
  }

  // Returns a copy, so the entry is let go before the caller compares. The placeholder for a
  // missing entry is a string, which keeps a vanished null from passing an is_null check.
  [[nodiscard]] JsonValue stored() const {
    auto entry = context_.state.get(PROVIDER_STATE_KEY);
    return entry ? entry->value() : JsonValue("<no entry>");
  }

  HttpContext context_;
};

TEST_F(LookupProvider, AbsentWithoutAnEntry) {
  EXPECT_EQ(context_.lookup_provider(), std::nullopt);
  expect_shard_free();
}

TEST_F(LookupProvider, AbsentForAStoredNullWhichStays) {
  store(nullptr);
  EXPECT_EQ(context_.lookup_provider(), std::nullopt);
  EXPECT_TRUE(stored().is_null());
  expect_shard_free();
}

TEST_F(LookupProvider, AbsentUnderKeysThatOnlyResembleTheProviderKey) {
  for (std::string_view key : {"Model_proxy:provider", "MODEL_PROXY:PROVIDER",
                               "model_proxy:provider ", " model_proxy:provider",
                               "model_proxy:Provider"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(key)));
    // A context of its own for each key, so a match can only come from the key under test.
    HttpContext context;
    ASSERT_TRUE(context.state.insert(std::string(key), provider_object()));
    EXPECT_EQ(context.lookup_provider(), std::nullopt);
  }
}

TEST_F(LookupProvider, ReadsAFreshRecordAndLeavesTheStoredValue) {
  store(provider_object());
  std::optional<Provider> first = context_.lookup_provider();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, expected_provider());
  EXPECT_EQ(stored(), provider_object());
  expect_shard_free();

  // Changes the first record, including its nested converter config, to show that neither the
  // stored value nor a later lookup shares anything with it.
  first->name = "changed";
  first->response_converter->config = nullptr;
  std::optional<Provider> second = context_.lookup_provider();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, expected_provider());
  EXPECT_EQ(stored(), provider_object());
}

// A context filled in one step, as a host fills it for each answer, reads the shared provider in
// place, and lends the body without taking it over.
TEST_F(LookupProvider, ContextFilledForOneAnswerReadsTheSharedProvider) {
  const SharedValue provider{provider_object()};
  static constexpr std::string_view BODY = "{\"output\":{}}";
  // With a null rule the buffer only borrows BODY, which is static and outlives the context.
  HttpContext context(ByteBuffer::wrap(BODY.data(), BODY.size(), nullptr, nullptr), provider);
  ASSERT_TRUE(context.upstream_body);
  EXPECT_EQ(context.upstream_body->data(), reinterpret_cast<const std::byte*>(BODY.data()));
  EXPECT_FALSE(context.converted_body);

  auto entry = context.state.get(PROVIDER_STATE_KEY);
  ASSERT_TRUE(entry);
  // Comparing addresses, not values, is what shows that the state refers to the shared provider
  // instead of a copy.
  EXPECT_EQ(&entry->value(), &provider.get());
  // The entry is dropped before the lookup, so the test holds nothing on the key that
  // lookup_provider is about to read.
  entry.reset();
  EXPECT_EQ(context.lookup_provider(), expected_provider());
  EXPECT_EQ(provider.get(), provider_object());
}

TEST_F(LookupProvider, ReadsThePositionalForm) {
  // Position stands for the member name: name, api_url, api_key, weight, target_model_name,
  // request_converter, response_converter. Unset members still need a null to hold their place,
  // and the converter is itself positional, name before config.
  store(JsonArray{
      "tovaro",
      MULTIMODAL_URL,
      "sk-test",
      3,
      nullptr,
      nullptr,
      JsonArray{"corvane", object({{"n", 1}})},
  });
  EXPECT_EQ(context_.lookup_provider(), expected_provider());
}

TEST_F(LookupProvider, ValueOfAnotherKindIsAContractViolation) {
  const JsonValue values[] = {"abc", 3, -2, 1.5, true, false};
  for (const JsonValue& value : values) {
    HttpContext context;
    ASSERT_TRUE(context.state.insert(std::string(PROVIDER_STATE_KEY), value));
    EXPECT_THAT([&] { (void)context.lookup_provider(); },
                ThrowsMessage<ContractViolation>(HasSubstr("struct Provider")));
    auto entry = context.state.get(PROVIDER_STATE_KEY);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value(), value);
  }

  store("abc");
  // The message quotes the error in its debug form, so quotes inside the error text arrive
  // escaped: string "abc" appears as string \"abc\".
  EXPECT_THAT([&] { (void)context_.lookup_provider(); },
              ThrowsMessage<ContractViolation>(StrEq(
                  "Failed to deserialize model provider value: "
                  "Error(\"invalid type: string \\\"abc\\\", expected struct Provider\", "
                  "line: 0, column: 0)")));
  expect_shard_free();
}

TEST_F(LookupProvider, ObjectWithoutNameIsAContractViolation) {
  // The api_key is left out as well, but only the missing name is an error, because api_key is
  // optional.
  store(object({{"api_url", MULTIMODAL_URL}, {"weight", 1}}));
  EXPECT_THAT([&] { (void)context_.lookup_provider(); },
              ThrowsMessage<ContractViolation>(StrEq(
                  "Failed to deserialize model provider value: "
                  "Error(\"missing field `name`\", line: 0, column: 0)")));
  expect_shard_free();
  EXPECT_EQ(stored(), object({{"api_url", MULTIMODAL_URL}, {"weight", 1}}));
}

// What a lookup gave: the record (or nothing), or the text of the ContractViolation it threw.
template <typename Lookup>
auto outcome_of(Lookup lookup) -> std::pair<decltype(lookup()), std::string> {
  // Turns a lookup into a comparable pair. An empty text means that no violation was thrown, so an
  // absent provider and a refused one stay distinct although both have no value. The lookup must
  // return an optional, and exceptions of other types pass through.
  try {
    return {lookup(), ""};
  } catch (const ContractViolation& violation) {
    return {std::nullopt, violation.what()};
  }
}

// A partial read reads by the same rules as lookup_provider: on every stored value it gives
// nothing, or throws the same text, exactly when lookup_provider does, and otherwise sees the
// api_url the record would hold; it leaves the value and the lock as lookup_provider does. And
// lookup_provider gives what Provider::from_json makes of a deep copy of the stored value.
TEST_F(LookupProvider, PartialReadAgreesWithTheFullOne) {
  const std::string other_url = "https://models.example.test/api/v1/services/aigc/text";
  const JsonValue converter = object({{"name", "corvane"}, {"config", object({{"n", 1}})}});
  // The first six values are accepted and the rest refused. Neighbouring rows mark the limits:
  // weight 4294967295 fits 32 unsigned bits and 4294967296 does not, and seven positions are read
  // while six or eight are errors.
  const JsonValue values[] = {
      provider_object(),
      nullptr,
      object({{"name", "t"}, {"api_url", other_url}, {"weight", 0}}),
      object({{"name", "t"}, {"api_url", ""}, {"weight", 4294967295}}),
      JsonArray{"t", MULTIMODAL_URL, nullptr, 1, "m", converter, nullptr},
      JsonArray{"t", other_url, "k", 1, nullptr, nullptr, converter},
      // The errors: of a kind, of each member's type and value, of length, of a converter.
      "abc",
      7,
      object({{"api_url", MULTIMODAL_URL}, {"weight", 1}}),
      object({{"name", "t"}, {"weight", 1}}),
      object({{"name", "t"}, {"api_url", MULTIMODAL_URL}}),
      object({{"name", 1}, {"api_url", MULTIMODAL_URL}, {"weight", 1}}),
      object({{"name", "t"}, {"api_url", true}, {"weight", 1}}),
      object({{"name", "t"}, {"api_url", MULTIMODAL_URL}, {"api_key", 2}, {"weight", 1}}),
      object({{"name", "t"}, {"api_url", MULTIMODAL_URL}, {"weight", -1}}),
      object({{"name", "t"}, {"api_url", MULTIMODAL_URL}, {"weight", 4294967296}}),
      object({{"name", "t"}, {"api_url", MULTIMODAL_URL}, {"weight", 1.0}}),
      object({{"name", "t"}, {"api_url", MULTIMODAL_URL}, {"weight", 1},
              {"target_model_name", JsonArray{}}}),
      object({{"name", "t"}, {"api_url", MULTIMODAL_URL}, {"weight", 1},
              {"request_converter", object({{"name", "c"}})}}),
      object({{"name", "t"}, {"api_url", MULTIMODAL_URL}, {"weight", 1},
              {"response_converter", JsonArray{"c"}}}),
      object({{"name", "t"}, {"api_url", MULTIMODAL_URL}, {"weight", 1},
              {"response_converter", JsonArray{"c", nullptr, nullptr}}}),
      object({{"name", "t"}, {"api_url", MULTIMODAL_URL}, {"weight", 1},
              {"response_converter", object({{"name", 5}, {"config", nullptr}})}}),
      JsonArray{"t", MULTIMODAL_URL, nullptr, 1, nullptr, nullptr},
      JsonArray{"t", MULTIMODAL_URL, nullptr, 1, nullptr, nullptr, nullptr, nullptr},
      JsonArray{"t", MULTIMODAL_URL, nullptr, "1", nullptr, nullptr, nullptr},
  };
  constexpr std::string_view SUFFIX = "/api/v1/services/aigc/multimodal-generation/generation";
  int matched = 0;
  int refused = 0;
  for (const JsonValue& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    // Removes the previous round's value, since store asserts that its insert succeeds. In the
    // first round there is nothing to remove, so the result is not checked.
    context_.state.remove(PROVIDER_STATE_KEY);
    store(value);
    const auto full = outcome_of([&] { return context_.lookup_provider(); });
    const auto url_only = outcome_of([&] {
      // The suffix test runs inside the callback and only its bool leaves, so nothing from the
      // view is used after with_provider returns.
      return context_.with_provider(
          [&](const ProviderView& provider) { return provider.api_url->ends_with(SUFFIX); });
    });
    // For a lookup a stored null means no provider, so there is no record to compare with
    // from_json.
    if (!value.is_null()) {
      // from_json gets a copy because the table's value is still needed to check what remains
      // stored.
      Result<Provider, RecordError> consumed = Provider::from_json(JsonValue(value));
      if (consumed) {
        EXPECT_EQ(full.first, *consumed);
      } else {
        EXPECT_EQ(full.second,
                  "Failed to deserialize model provider value: " + consumed.error().debug());
      }
    }
    EXPECT_EQ(url_only.second, full.second);
    // Compares whether there is a result, not the result itself: a false from the callback still
    // counts as a provider found. It is an assertion because the next block dereferences both.
    ASSERT_EQ(url_only.first.has_value(), full.first.has_value());
    if (full.first) {
      EXPECT_EQ(*url_only.first, std::string_view(full.first->api_url).ends_with(SUFFIX));
      matched += *url_only.first ? 1 : 0;
    }
    refused += full.second.empty() ? 0 : 1;
    EXPECT_EQ(stored(), value);
    expect_shard_free();
  }
  // The table reaches every outcome: a match, a mismatch, nothing, and the errors.
  EXPECT_EQ(matched, 2);
  // Of the 25 values 19 are refused. The other six are two matches, three providers with another
  // url, and the null. A row added to the table changes one of these counts.
  EXPECT_EQ(refused, 19);

  context_.state.remove(PROVIDER_STATE_KEY);
  bool used = false;
  // The callback records that it ran, so the test sees that it is not called at all when there is
  // no entry.
  EXPECT_EQ(context_.with_provider([&](const ProviderView&) { return used = true; }), std::nullopt);
  EXPECT_FALSE(used);
  expect_shard_free();
}

}  // namespace
