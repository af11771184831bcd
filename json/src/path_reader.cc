// The path-only reader: the grammar's whole check of the text, with a consumer that follows one
// path and keeps only the string at its end.
#include "corvane/json/path_reader.h"

#include <cstddef>
#include <utility>

#include "grammar.h"
#include "readers.h"

namespace corvane::json {

namespace {

// Follows the path as the grammar reports the text. The open containers that lie on the path
// are always the outermost ones: `on_path_` of the `depth_` open containers, the i-th of them
// the value reached after the path's first i steps. `pending_` says that the next value to
// start is the one reached after `on_path_` steps: the text's value, the value of a member
// whose key is the step's, or the first element of an array on the path.
//
// Keys repeat: a member whose key is the step's key replaces what an earlier one gave, so each
// such key clears the result, and the walk starts afresh in its value. Only keys of the object
// at the path's current end are compared (decoded only when they have escapes), and only the
// string at the path's end is decoded.
class PathFollower {
 public:
  PathFollower(std::span<const PathStep> path, PathString& result) noexcept
      : path_(path), result_(result) {}

  void null_value() noexcept { pending_ = false; }
  void bool_value(bool /*value*/) noexcept { pending_ = false; }
  void unsigned_value(std::uint64_t /*value*/) noexcept { pending_ = false; }
  void signed_value(std::int64_t /*value*/) noexcept { pending_ = false; }
  void double_value(double /*value*/) noexcept { pending_ = false; }
  // A number is never the string sought: its value is not needed, only its check.
  [[nodiscard]] static constexpr bool wants_number() noexcept { return false; }
  void skipped_number() noexcept { pending_ = false; }
  // A run of an array's elements after its first: none is on the path.
  void skipped_numbers() noexcept { pending_ = false; }

  [[nodiscard]] bool wants_string_value() const noexcept { return at_path_end(); }
  // A decoded string: the string found takes the grammar's buffer over (and leaves it its own).
  void decoded_string_value(std::string& scratch) noexcept {
    if (at_path_end()) result_.take_decoded(scratch);
    pending_ = false;
  }
  // A string without escapes, which lies in the text (decoded ones come by the call above).
  void string_value(std::string_view content, grammar::Storage /*storage: Text*/) noexcept {
    if (at_path_end()) result_.set_in_text(content);
    pending_ = false;
  }

  void begin_array() noexcept {
    // An array on the path: its first element is the next value on it.
    const bool on_path = continues_path(PathStep::Kind::FirstElement);
    if (on_path) ++on_path_;
    pending_ = on_path;
    ++depth_;
  }
  void end_array() noexcept { end_container(); }

  void begin_object() noexcept {
    if (continues_path(PathStep::Kind::Member)) ++on_path_;
    pending_ = false;
    ++depth_;
  }
  [[nodiscard]] bool wants_key() const noexcept { return in_object_on_path(); }
  void key(std::string_view content, grammar::Storage /*storage: compared at once*/) noexcept {
    if (!in_object_on_path()) return;
    pending_ = content == path_[on_path_ - 1].key;
    if (pending_) result_.clear();
  }
  void end_object() noexcept { end_container(); }

 private:
  [[nodiscard]] bool at_path_end() const noexcept { return pending_ && on_path_ == path_.size(); }
  [[nodiscard]] bool continues_path(PathStep::Kind kind) const noexcept {
    return pending_ && on_path_ < path_.size() && path_[on_path_].kind == kind;
  }
  // The innermost open container lies on the path (and is an object, as keys are read only
  // in objects).
  [[nodiscard]] bool in_object_on_path() const noexcept {
    return depth_ == on_path_ && on_path_ != 0;
  }
  void end_container() noexcept {
    if (depth_ == on_path_) --on_path_;
    --depth_;
    pending_ = false;
  }
  const std::span<const PathStep> path_;
  PathString& result_;
  std::size_t depth_ = 0;
  std::size_t on_path_ = 0;
  bool pending_ = true;  // the text's value starts the walk
};

static_assert(grammar::Consumer<PathFollower>);

}  // namespace

Result<PathString, JsonParseError> read_string_at_with(std::span<const std::byte> text,
                                                       std::span<const PathStep> path,
                                                       structural::Classifier classify,
                                                       structural::Indexing indexing) {
  PathString result;
  PathFollower follower(path, result);
  if (auto error = grammar::read(text, follower, classify, indexing)) return unexpected(*error);
  return result;
}

Result<PathString, JsonParseError> read_string_at(std::span<const std::byte> text,
                                                  std::span<const PathStep> path) {
  return read_string_at_with(text, path, structural::fastest(),
                             structural::Indexing::AtWhitespace);
}

}  // namespace corvane::json
