// The JSON value model: JsonValue (null, boolean, three kinds of number, string, array, object)
// and JsonObject, whose members are kept, iterated and written in ascending byte order of keys.
#pragma once

#include "corvane/standard.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::json {

class JsonValue;
using JsonArray = std::vector<JsonValue>;

// A map from string keys to values. Members are held in a flat vector sorted by key bytes
// (a key that is a prefix of another comes first), and found by binary search; each key occurs
// once.
class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;
  using const_iterator = std::vector<Member>::const_iterator;

  JsonObject() noexcept = default;

  // Builds an object from members in any order. Of members with the same key the one that
  // comes last in `members` is kept, as when a key is repeated in JSON text.
  static JsonObject from_members(std::vector<Member> members);
  // Takes members that are already in ascending byte order of their keys, each key once, as a
  // reader that has sorted them itself hands them over; nothing is checked or moved again.
  static JsonObject from_sorted_members(std::vector<Member> members) noexcept;

  // Stores `value` under `key`, replacing the value of a key already present.
  JsonValue& insert_or_assign(std::string key, JsonValue value);

  // The member's value, or nullptr when the key is absent.
  [[nodiscard]] const JsonValue* find(std::string_view key) const noexcept;
  [[nodiscard]] JsonValue* find(std::string_view key) noexcept;

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  [[nodiscard]] const_iterator begin() const noexcept;
  [[nodiscard]] const_iterator end() const noexcept;
  // The member at `index` in key order; `index` must be below size().
  [[nodiscard]] const Member& operator[](std::size_t index) const noexcept;

  // Hands the sorted members over, so that a reader of records can move keys and values out.
  [[nodiscard]] std::vector<Member> take_members() && noexcept;

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  std::vector<Member> members_;
};

class JsonValue {
 public:
  // The order of the kinds is the order of the alternatives in `storage_`.
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

  constexpr JsonValue() noexcept = default;
  constexpr JsonValue(std::nullptr_t) noexcept {}  // NOLINT: implicit, like the literal null
  JsonValue(bool value) noexcept : storage_(value) {}  // NOLINT
  // Integers keep one form: a non-negative one is stored unsigned, a negative one signed, as the
  // reader stores them, so equal numbers compare equal whatever type they were made from.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonValue(I value) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (value < 0) {
        storage_.template emplace<std::int64_t>(static_cast<std::int64_t>(value));
        return;
      }
    }
    storage_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(value));
  }
  JsonValue(double value) noexcept : storage_(value) {}                     // NOLINT
  JsonValue(std::string value) noexcept : storage_(std::move(value)) {}     // NOLINT
  JsonValue(std::string_view value) : storage_(std::string(value)) {}       // NOLINT
  JsonValue(const char* value) : storage_(std::string(value)) {}            // NOLINT
  JsonValue(JsonArray value) noexcept : storage_(std::move(value)) {}       // NOLINT
  JsonValue(JsonObject value) noexcept : storage_(std::move(value)) {}      // NOLINT

  // Copies are deep; moves take the storage and leave null behind. A value may be assigned
  // one of its own members or elements (`v = std::move(element)`): the assignment takes the
  // source out before it releases the old content, in which the source lives.
  JsonValue(const JsonValue&) = default;
  JsonValue& operator=(const JsonValue& other) {
    if (this != &other) *this = JsonValue(other);
    return *this;
  }
  JsonValue(JsonValue&& other) noexcept : storage_(std::move(other.storage_)) {
    other.storage_.emplace<std::monostate>();
  }
  JsonValue& operator=(JsonValue&& other) noexcept {
    if (this != &other) {
      auto taken = std::move(other.storage_);
      other.storage_.emplace<std::monostate>();
      storage_ = std::move(taken);
    }
    return *this;
  }
  ~JsonValue() = default;

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const noexcept { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_unsigned() const noexcept { return kind() == Kind::Unsigned; }
  [[nodiscard]] bool is_signed() const noexcept { return kind() == Kind::Signed; }
  [[nodiscard]] bool is_double() const noexcept { return kind() == Kind::Double; }
  [[nodiscard]] bool is_number() const noexcept {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Double;
  }
  [[nodiscard]] bool is_string() const noexcept { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const noexcept { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const noexcept { return kind() == Kind::Object; }

  // Pointers to the content of the named kind, or nullptr for a value of another kind.
  [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&storage_); }
  [[nodiscard]] const std::uint64_t* if_unsigned() const noexcept {
    return std::get_if<std::uint64_t>(&storage_);
  }
  [[nodiscard]] const std::int64_t* if_signed() const noexcept {
    return std::get_if<std::int64_t>(&storage_);
  }
  [[nodiscard]] const double* if_double() const noexcept { return std::get_if<double>(&storage_); }
  [[nodiscard]] const std::string* if_string() const noexcept {
    return std::get_if<std::string>(&storage_);
  }
  [[nodiscard]] std::string* if_string() noexcept { return std::get_if<std::string>(&storage_); }
  [[nodiscard]] const JsonArray* if_array() const noexcept {
    return std::get_if<JsonArray>(&storage_);
  }
  [[nodiscard]] JsonArray* if_array() noexcept { return std::get_if<JsonArray>(&storage_); }
  [[nodiscard]] const JsonObject* if_object() const noexcept {
    return std::get_if<JsonObject>(&storage_);
  }
  [[nodiscard]] JsonObject* if_object() noexcept { return std::get_if<JsonObject>(&storage_); }

  // The member under `key`, or the shared null value when this is not an object or has no
  // such member. Never allocates.
  [[nodiscard]] const JsonValue& operator[](std::string_view key) const noexcept;
  // The element at `index`, or the shared null value when this is not an array or is shorter.
  [[nodiscard]] const JsonValue& operator[](std::size_t index) const noexcept;

  // Numbers compare by kind and value (integers have one form each, see above); strings by
  // bytes; arrays element by element; objects member by member.
  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.storage_ == b.storage_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
               JsonObject>
      storage_;
};

// JsonObject's members that need the complete JsonValue.
inline std::size_t JsonObject::size() const noexcept { return members_.size(); }
inline bool JsonObject::empty() const noexcept { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const noexcept { return members_.end(); }
inline const JsonObject::Member& JsonObject::operator[](std::size_t index) const noexcept {
  return members_[index];
}
inline JsonObject JsonObject::from_sorted_members(std::vector<Member> members) noexcept {
  JsonObject object;
  object.members_ = std::move(members);
  return object;
}
inline std::vector<JsonObject::Member> JsonObject::take_members() && noexcept {
  return std::move(members_);
}

// The one null value that lenient indexing hands out.
extern const JsonValue NULL_VALUE;

}  // namespace corvane::json
