// Strict JSON text reader: bytes in, one JsonValue or the first error out.
#include "corvane/json/reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "grammar.h"

namespace corvane::json {

std::string JsonParseError::display() const {
  std::string text(reason);
  if (line == 0) return text;
  text += " at line ";
  text += std::to_string(line);
  text += " column ";
  text += std::to_string(column);
  return text;
}

namespace {

// Builds the document from what the grammar reports. Finished values wait on one stack, keys on
// another; a container, when it closes, takes its elements (and keys) off the top of the stacks
// in one move, so that no container grows element by element and an object is sorted once.
class DocumentBuilder {
 public:
  DocumentBuilder() {
    // Enough for small documents to be read without regrowing the stacks.
    values_.reserve(64);
    keys_.reserve(32);
    open_.reserve(16);
  }

  void null_value() { values_.emplace_back(); }
  void bool_value(bool value) { values_.emplace_back(value); }
  void unsigned_value(std::uint64_t value) { values_.emplace_back(value); }
  void signed_value(std::int64_t value) { values_.push_back(JsonValue::from_signed(value)); }
  void double_value(double value) { values_.emplace_back(value); }
  static bool wants_string_value() noexcept { return true; }
  void string_value(std::string_view content) { values_.emplace_back(std::string(content)); }

  void begin_array() { open_.push_back({values_.size(), keys_.size()}); }
  void end_array() {
    const Open open = open_.back();
    open_.pop_back();
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(open.values);
    JsonArray elements(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(elements));
  }

  void begin_object() { open_.push_back({values_.size(), keys_.size()}); }
  static bool wants_key() noexcept { return true; }
  void key(std::string_view content) { keys_.emplace_back(content); }
  void end_object() {
    const Open open = open_.back();
    open_.pop_back();
    const auto keys = std::span(keys_).subspan(open.keys);
    const auto values = std::span(values_).subspan(open.values);
    std::vector<JsonObject::Member> members;
    members.reserve(keys.size());
    if (strictly_ascending(keys)) {
      for (std::size_t i = 0; i < keys.size(); ++i)
        members.emplace_back(std::move(keys[i]), std::move(values[i]));
    } else {
      // Sorted by key through an index, so that each member moves once, into its place; of
      // repeated keys the one latest in the text (the highest index) is kept.
      order_.resize(keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
      std::sort(order_.begin(), order_.end(), [&keys](std::uint32_t a, std::uint32_t b) {
        const int order = compare_keys(keys[a], keys[b]);
        return order < 0 || (order == 0 && a < b);
      });
      for (std::size_t k = 0; k < order_.size(); ++k) {
        const std::uint32_t i = order_[k];
        if (k + 1 < order_.size() && compare_keys(keys[order_[k + 1]], keys[i]) == 0) continue;
        members.emplace_back(std::move(keys[i]), std::move(values[i]));
      }
    }
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(open.keys), keys_.end());
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(open.values), values_.end());
    values_.emplace_back(JsonObject::from_sorted_members(std::move(members)));
  }

  // The document, once the grammar has read the whole text without error.
  [[nodiscard]] JsonValue take_document() && { return std::move(values_.front()); }

 private:
  // Where an open container's elements (and an object's keys) begin on the stacks.
  struct Open {
    std::size_t values;
    std::size_t keys;
  };
  // Whether each key comes after the one before it: the members are in order, once each.
  static bool strictly_ascending(std::span<const std::string> keys) noexcept {
    for (std::size_t i = 1; i < keys.size(); ++i)
      if (compare_keys(keys[i - 1], keys[i]) >= 0) return false;
    return true;
  }
  // The byte order of two keys, as std::string's compare gives it. Keys mostly differ in their
  // first byte, which is tested here before the library's compare is called.
  static int compare_keys(const std::string& a, const std::string& b) noexcept {
    if (!a.empty() && !b.empty() && a.front() != b.front()) {
      return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front()) ? -1
                                                                                            : 1;
    }
    return a.compare(b);
  }

  std::vector<JsonValue> values_;
  std::vector<std::string> keys_;
  std::vector<Open> open_;
  std::vector<std::uint32_t> order_;  // an object's member indices, reused by every object
};

static_assert(grammar::Consumer<DocumentBuilder>);

}  // namespace

Result<JsonValue, JsonParseError> parse_json(std::span<const std::byte> text) {
  DocumentBuilder builder;
  if (auto error = grammar::read(text, builder)) return unexpected(*error);
  return std::move(builder).take_document();
}

Result<JsonValue, JsonParseError> parse_json(std::string_view text) {
  return parse_json(std::as_bytes(std::span(text)));
}

}  // namespace corvane::json
