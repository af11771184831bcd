// Path-only JSON reader: checks a whole text exactly as parse_json does, and keeps nothing of it
// but the string at one fixed path of members and first elements.
#pragma once

#include "corvane/standard.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "corvane/json/reader.h"
#include "corvane/result.h"

namespace corvane::json {

// One step of a walk from a value: its member under `key`, or its first element.
struct PathStep {
  enum class Kind : bool { Member, FirstElement };
  Kind kind;
  std::string_view key;  // for a member; keys match byte for byte after escapes are decoded

  [[nodiscard]] static constexpr PathStep member(std::string_view key) noexcept {
    return PathStep{Kind::Member, key};
  }
  [[nodiscard]] static constexpr PathStep first_element() noexcept {
    return PathStep{Kind::FirstElement, {}};
  }
};

// What a walk reached, when it was a string: its decoded content. That content is a view into
// the read text when the string was written without escapes (valid as long as the text is), and
// otherwise held here. Move-only, so that a view into the held copy never outlives it.
class PathString {
 public:
  PathString() noexcept = default;
  PathString(const PathString&) = delete;
  PathString& operator=(const PathString&) = delete;
  PathString(PathString&&) noexcept = default;
  PathString& operator=(PathString&&) noexcept = default;
  ~PathString() = default;

  // Whether the walk ended on a string (the empty string included).
  [[nodiscard]] bool found() const noexcept { return state_ != State::Absent; }
  // The decoded content; empty when nothing was found.
  [[nodiscard]] std::string_view content() const noexcept {
    return state_ == State::Decoded ? std::string_view(decoded_) : in_text_;
  }

  // For the reader: the walk reached nothing (or not a string), a string without escapes in the
  // text, or one whose decoded content is held here (taken over from the reader's buffer).
  void clear() noexcept {
    state_ = State::Absent;
    in_text_ = {};
  }
  void set_in_text(std::string_view content) noexcept {
    state_ = State::InText;
    in_text_ = content;
  }
  // The decoded content is `buffer`'s, taken by a swap: `buffer` is left with what was held here.
  void take_decoded(std::string& buffer) noexcept {
    decoded_.swap(buffer);
    in_text_ = {};
    state_ = State::Decoded;
  }

 private:
  enum class State : unsigned char { Absent, InText, Decoded };
  std::string_view in_text_;
  std::string decoded_;
  State state_ = State::Absent;
};

// Reads `text` as exactly one JSON value, with the same acceptance, errors and positions as
// parse_json, and walks `path` from it with lenient indexing: a member of anything but an object,
// a member the object lacks, the first element of anything but an array or of an empty array all
// end the walk on nothing. A key repeated in an object counts by its last occurrence, as in the
// document parse_json builds. Only the strings on the path are decoded; nothing else of the text
// is kept, and nothing is allocated unless a key on the path or the string found has escapes.
[[nodiscard]] Result<PathString, JsonParseError> read_string_at(std::span<const std::byte> text,
                                                                 std::span<const PathStep> path);

}  // namespace corvane::json
