// JsonValue and JsonObject: member lookup, building and lenient indexing.
#include "corvane/json/value.h"

#include <algorithm>

namespace corvane::json {

// Keeps an object's members in one vector sorted by key, with no key twice. Building sorts and
// drops duplicates, insertion keeps the order, and lookup relies on it for binary search. Indexing
// a value of another kind, or a missing key or position, yields this shared null, so lookups chain
// without checks.
constinit const JsonValue NULL_VALUE;

namespace {

// Orders keys as by_key in from_members does; the two must agree, or binary search misses members.
struct KeyLess {
  bool operator()(const JsonObject::Member& member, std::string_view key) const noexcept {
    return std::string_view(member.first) < key;
  }
};

}  // namespace

JsonObject JsonObject::from_members(std::vector<Member> members) {
  JsonObject object;
  auto by_key = [](const Member& a, const Member& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  };
  if (!std::is_sorted(members.begin(), members.end(), by_key)) {
    // Stable, so that of equal keys the last one in the text stays last.
    std::stable_sort(members.begin(), members.end(), by_key);
  }
  // Keep the last of each run of equal keys.
  std::size_t kept = 0;
  // Keys a, a, b: i=0 is skipped, i=1 moves to slot 0, i=2 to slot 1, and kept ends at 2.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].first == members[i + 1].first) continue;
    // The test avoids moving a member onto itself, which could lose its contents.
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  object.members_ = std::move(members);
  return object;
}

JsonValue& JsonObject::insert_or_assign(std::string key, JsonValue value) {
  auto at = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (at != members_.end() && at->first == key) {
    at->second = std::move(value);
    return at->second;
  }
  // `at` is the first greater key or the end, so inserting there keeps the order; it may
  // invalidate earlier pointers to members.
  return members_.emplace(at, std::move(key), std::move(value))->second;
}

const JsonValue* JsonObject::find(std::string_view key) const noexcept {
  auto at = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (at != members_.end() && at->first == key) return &at->second;
  return nullptr;
}

JsonValue* JsonObject::find(std::string_view key) noexcept {
  // as_const picks the const overload; without it this would call itself forever.
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

const JsonValue& JsonValue::operator[](std::string_view key) const noexcept {
  if (const JsonObject* object = if_object()) {
    if (const JsonValue* member = object->find(key)) return *member;
  }
  return NULL_VALUE;
}

const JsonValue& JsonValue::operator[](std::size_t index) const noexcept {
  if (const JsonArray* array = if_array()) {
    if (index < array->size()) return (*array)[index];
  }
  return NULL_VALUE;
}

}  // namespace corvane::json
