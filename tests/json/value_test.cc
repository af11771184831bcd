// The value model: lenient indexing, copies and moves, equality, and JsonObject's key order.
#include "corvane/json/value.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::json {
namespace {

// Builds small JSON trees by hand, edits or looks into them, and compares the results by address
// or by content. An equal address tells which stored value, or the shared null, an access reached;
// == tells only that the contents agree. Lookups such as find and the if_ accessors return
// pointers, which present() turns into references, so a missing entry ends the running test with
// an exception. The tests share only LONG_TEXT and NULL_VALUE, which they read and do not change.
JsonObject object(std::initializer_list<JsonObject::Member> members) {
  return JsonObject::from_members(std::vector<JsonObject::Member>(members));
}

std::vector<std::string> keys_of(const JsonObject& value) {
  std::vector<std::string> keys;
  for (const auto& member : value) keys.push_back(member.first);
  return keys;
}

// The pointee; a missing one fails the test by exception rather than crashing it.
template <typename T>
T& present(T* pointer) {
  if (pointer == nullptr) throw std::logic_error("the value is absent or of another kind");
  return *pointer;
}

// Longer than any short-string buffer, so that a dangling string shows under the sanitizers.
const std::string LONG_TEXT(64, 'x');

TEST(JsonValueIndexing, MissingEntriesGiveTheSharedNull) {
  const std::vector<JsonValue> values = {
      nullptr, true, 1U, -1, 1.5, "text", JsonArray{}, JsonObject{},
      JsonArray{1, 2}, object({{"a", 1}}),
  };
  // Values of each kind are asked for a key and a position they lack. The object holds only "a"
  // and the longer array only positions 0 and 1, so "b", "" and 2 miss everywhere.
  for (const JsonValue& value : values) {
    SCOPED_TRACE(static_cast<int>(value.kind()));
    EXPECT_EQ(&value["b"], &NULL_VALUE);
    EXPECT_EQ(&value[""], &NULL_VALUE);
    EXPECT_EQ(&value[std::size_t{2}], &NULL_VALUE);
    // The largest index guards the bounds check against overflow: written as index + 1 <= size, it
    // would wrap to 0 and accept this one.
    EXPECT_EQ(&value[std::numeric_limits<std::size_t>::max()], &NULL_VALUE);
    // A miss can be indexed again, because null itself answers with the shared null; a chain of
    // lookups needs no test at each step.
    EXPECT_EQ(&value["b"]["c"][std::size_t{0}], &NULL_VALUE);
  }
  EXPECT_TRUE(NULL_VALUE.is_null());
}

TEST(JsonValueIndexing, PresentEntriesAreTheStoredValues) {
  const JsonValue array = JsonArray{10, object({{"k", "v"}})};
  EXPECT_EQ(&array[std::size_t{0}], &present(array.if_array())[0]);
  EXPECT_EQ(array[std::size_t{1}]["k"], JsonValue("v"));
  // An array has no keys and an object no positions.
  EXPECT_EQ(&array["0"], &NULL_VALUE);

  const JsonValue keyed = object({{"a", JsonArray{true}}, {"ab", 2}});
  EXPECT_EQ(&keyed["a"], present(keyed.if_object()).find("a"));
  EXPECT_EQ(keyed["a"][std::size_t{0}], JsonValue(true));
  EXPECT_EQ(keyed["ab"], JsonValue(2));
  EXPECT_EQ(&keyed[std::size_t{0}], &NULL_VALUE);
  // A key is looked up exactly: no prefix, no case folding.
  EXPECT_EQ(&keyed["A"], &NULL_VALUE);
  EXPECT_EQ(&keyed["abc"], &NULL_VALUE);
}

TEST(JsonValueCopy, IsDeepAndIndependent) {
  JsonValue original = object({{"list", JsonArray{1, LONG_TEXT}}, {"name", LONG_TEXT}});
  JsonValue copy = original;
  EXPECT_EQ(copy, original);

  // The three edits reach different depths: an array inside a member, a string member, and the
  // object itself. Storage shared at one of these levels would carry the edit back into original.
  present(present(present(copy.if_object()).find("list")).if_array()).push_back(3);
  present(present(present(copy.if_object()).find("name")).if_string()) += "!";
  present(copy.if_object()).insert_or_assign("new", true);

  EXPECT_EQ(original, JsonValue(object({{"list", JsonArray{1, LONG_TEXT}}, {"name", LONG_TEXT}})));
  EXPECT_EQ(copy["list"], JsonValue(JsonArray{1, LONG_TEXT, 3}));
  EXPECT_EQ(copy["name"], JsonValue(LONG_TEXT + "!"));

  JsonValue assigned = 5;
  assigned = original;
  EXPECT_EQ(assigned, original);
}

TEST(JsonValueMove, LeavesNullBehind) {
  // Null is left out: a moved-from null would be null whether or not the move reset its source.
  const std::vector<JsonValue> values = {true, 7U, -7, 2.5, LONG_TEXT, JsonArray{1, LONG_TEXT},
                                         object({{"a", LONG_TEXT}})};
  for (const JsonValue& value : values) {
    SCOPED_TRACE(static_cast<int>(value.kind()));
    JsonValue source = value;
    JsonValue constructed = std::move(source);
    EXPECT_TRUE(source.is_null());  // NOLINT(bugprone-use-after-move): the rule under test
    EXPECT_EQ(constructed, value);

    JsonValue assigned = "old";
    assigned = std::move(constructed);
    EXPECT_TRUE(constructed.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned, value);
  }
}

TEST(JsonValueMove, SelfMoveKeepsTheValue) {
  JsonValue value = JsonArray{1, LONG_TEXT};
  // The alias makes source and target one object. A move that took the contents and then set its
  // source to null would wipe the value here.
  JsonValue& same = value;
  value = std::move(same);
  EXPECT_EQ(value, JsonValue(JsonArray{1, LONG_TEXT}));
}

// Replacing a value with one of its own members or elements, as when a document is unwrapped
// in place: the member must be taken out before the old value is released.
TEST(JsonValueAssign, FromItsOwnDescendant) {
  const JsonValue inner = JsonArray{LONG_TEXT, object({{"k", LONG_TEXT}})};

  JsonValue moved = JsonArray{inner, 1};
  moved = std::move(present(moved.if_array())[0]);
  EXPECT_EQ(moved, inner);

  JsonValue moved_member = object({{"a", inner}});
  moved_member = std::move(present(present(moved_member.if_object()).find("a")));
  EXPECT_EQ(moved_member, inner);

  JsonValue copied = JsonArray{inner, 1};
  // Copying has the same hazard as moving: releasing the old array first would leave the source
  // reference dangling before it is read.
  copied = present(copied.if_array())[0];
  EXPECT_EQ(copied, inner);

  // JsonValue(...) inside: a braced list of one list could be taken as a copy of it.
  JsonValue copied_leaf = JsonArray{JsonValue(JsonArray{LONG_TEXT})};
  copied_leaf = present(present(copied_leaf.if_array())[0].if_array())[0];
  EXPECT_EQ(copied_leaf, JsonValue(LONG_TEXT));

  JsonValue copied_member = object({{"a", object({{"b", 3}})}});
  copied_member = present(present(copied_member.if_object()).find("a"));
  EXPECT_EQ(copied_member, JsonValue(object({{"b", 3}})));
}

TEST(JsonValueEquality, IntegersHaveOneFormWhateverTheirType) {
  EXPECT_EQ(JsonValue(5), JsonValue(std::uint64_t{5}));
  EXPECT_EQ(JsonValue(std::int64_t{5}), JsonValue(5U));
  EXPECT_EQ(JsonValue(static_cast<short>(5)), JsonValue(std::uint8_t{5}));
  // Non-negative integers take the unsigned form even from a signed type, which is why int 5 and a
  // 64-bit unsigned 5 compare equal; the signed form is left for negatives such as -5.
  EXPECT_TRUE(JsonValue(std::int64_t{5}).is_unsigned());
  EXPECT_TRUE(JsonValue(std::int64_t{0}).is_unsigned());
  EXPECT_EQ(JsonValue(-5), JsonValue(std::int64_t{-5}));
  EXPECT_TRUE(JsonValue(-5).is_signed());
  EXPECT_EQ(present(JsonValue(std::numeric_limits<std::int64_t>::min()).if_signed()),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(present(JsonValue(std::numeric_limits<std::uint64_t>::max()).if_unsigned()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonValueEquality, KindsDifferOtherwise) {
  // Look-alikes of different kinds share the list: 1U, 1.0, true and "1", or null, "" and "null".
  // An integer and a double of the same value are unequal.
  const std::vector<JsonValue> distinct = {
      nullptr, false, true, 0U, 1U, -1, 0.0, 1.0, "", "1", "null",
      JsonArray{}, JsonArray{nullptr}, JsonObject{}, object({{"", nullptr}}),
  };
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    for (std::size_t j = 0; j < distinct.size(); ++j) {
      SCOPED_TRACE(testing::Message() << i << " against " << j);
      EXPECT_EQ(distinct[i] == distinct[j], i == j);
    }
  }
}

TEST(JsonValueEquality, ContainersCompareByContent) {
  EXPECT_NE(JsonValue(JsonArray{1, 2}), JsonValue(JsonArray{2, 1}));
  EXPECT_NE(JsonValue(JsonArray{1}), JsonValue(JsonArray{1, 1}));
  EXPECT_EQ(JsonValue(object({{"a", 1}, {"b", 2}})), JsonValue(object({{"b", 2}, {"a", 1}})));
  EXPECT_NE(JsonValue(object({{"a", 1}})), JsonValue(object({{"a", 2}})));
  EXPECT_NE(JsonValue(object({{"a", 1}})), JsonValue(object({{"b", 1}})));
  // The explicit length of 3 keeps the zero byte and what follows it. A comparison that stopped at
  // the zero would see "a" on both sides and miss the difference between b and c.
  EXPECT_EQ(JsonValue(std::string("a\0b", 3)), JsonValue(std::string("a\0b", 3)));
  EXPECT_NE(JsonValue(std::string("a\0b", 3)), JsonValue(std::string("a\0c", 3)));
}

TEST(JsonObjectFromMembers, SortsAndKeepsTheLastOfEachKey) {
  // Repeats are resolved by position in the input, not by value: "b" comes with 1, 3 and 6 and
  // keeps 6, "a" with 2 and 5 and keeps 5. Sorting must therefore not lose the order among equal
  // keys.
  const JsonObject unsorted =
      object({{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}, {"b", 6}});
  EXPECT_EQ(keys_of(unsorted), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(present(unsorted.find("a")), JsonValue(5));
  EXPECT_EQ(present(unsorted.find("b")), JsonValue(6));
  EXPECT_EQ(present(unsorted.find("c")), JsonValue(4));

  // Already in order, with the repeats side by side.
  const JsonObject sorted = object({{"a", 1}, {"a", 2}, {"b", 3}, {"b", 4}, {"b", 5}});
  EXPECT_EQ(keys_of(sorted), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(present(sorted.find("a")), JsonValue(2));
  EXPECT_EQ(present(sorted.find("b")), JsonValue(5));

  EXPECT_TRUE(JsonObject::from_members({}).empty());
}

TEST(JsonObjectOrder, KeysCompareAsUnsignedBytes) {
  JsonObject built;
  const std::vector<std::string> given = {
      "b", "\xc3\xa9", "a", "", "ab", "\x7f", "Z", "aa", std::string("a\0", 2), "\x80", "a",
  };
  for (const std::string& key : given) built.insert_or_assign(key, JsonValue(key));
  // Bytes above 0x7F sort last; as signed chars they would be negative and come before "Z". A key
  // precedes its extensions, so "a" is followed by "a\0" and then "aa".
  const std::vector<std::string> ordered = {
      "", "Z", "a", std::string("a\0", 2), "aa", "ab", "b", "\x7f", "\x80", "\xc3\xa9",
  };
  EXPECT_EQ(keys_of(built), ordered);
  EXPECT_EQ(built.size(), ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) EXPECT_EQ(built[i].first, ordered[i]);

  std::vector<JsonObject::Member> members;
  for (auto it = given.rbegin(); it != given.rend(); ++it) members.emplace_back(*it, nullptr);
  EXPECT_EQ(keys_of(JsonObject::from_members(std::move(members))), ordered);
}

TEST(JsonObjectInsertOrAssign, ReplacesAndReturnsTheStoredValue) {
  JsonObject value;
  value.insert_or_assign("m", 1);
  value.insert_or_assign("a", 2);
  JsonValue& stored = value.insert_or_assign("m", LONG_TEXT);
  EXPECT_EQ(value.size(), 2U);
  EXPECT_EQ(&stored, value.find("m"));
  // Writing through the returned reference and then finding 9 under "m" shows that no copy was
  // handed back.
  stored = 9;
  EXPECT_EQ(present(value.find("m")), JsonValue(9));
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"a", "m"}));
}

TEST(JsonObjectFind, ExactKeysOnly) {
  JsonObject value = object({{"ab", 1}, {"abc", 2}});
  // The misses fall on both sides of the stored keys: "" and "a" sort before "ab", "abcd" and "b"
  // after "abc".
  EXPECT_EQ(value.find("a"), nullptr);
  EXPECT_EQ(value.find(""), nullptr);
  EXPECT_EQ(value.find("abcd"), nullptr);
  EXPECT_EQ(value.find("b"), nullptr);
  EXPECT_EQ(present(value.find("abc")), JsonValue(2));

  present(value.find("ab")) = "changed";
  EXPECT_EQ(present(std::as_const(value).find("ab")), JsonValue("changed"));
  EXPECT_EQ(JsonObject{}.find("ab"), nullptr);
}

TEST(JsonObjectTakeMembers, HandsOverTheSortedMembers) {
  JsonObject value = object({{"b", LONG_TEXT}, {"a", 1}});
  std::vector<JsonObject::Member> members = std::move(value).take_members();
  ASSERT_EQ(members.size(), 2U);
  // The members were given as b, a and come out as a, b, each value still with its key.
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[1].second, JsonValue(LONG_TEXT));
}

}  // namespace
}  // namespace corvane::json
