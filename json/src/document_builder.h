// The document builder: the grammar's consumer that parse_json uses to build a JsonValue.
// Private to the json layer.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/json/value.h"
#include "grammar.h"
#include "inline_stack.h"

namespace corvane::json {

// Where a string's bytes lie while its container is open: in the text, which outlives the read,
// or, for a key that had escapes, in the builder's buffer of decoded keys. By offset, as that
// buffer moves when it grows.
struct Piece {
  std::size_t offset;
  std::size_t size;
};

// A finished value waiting for its container to close. Scalars, and strings that lie in the
// text, are held as they were read, and become JsonValues once, in their container.
//
// Ownership: a slot of an owning kind (a string decoded from escapes, an array, an object) owns
// the object living in its storage. Only the members below create it (hold()), move it to another
// slot (relocate_to()), hand it out (take()) and end it (release()); each leaves the slot
// holding nothing to release. A Slot is a plain record that InlineStack copies as bytes and
// never destroys, so whoever holds slots releases them (SlotStack does, for all it holds).
class Slot {
 public:
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Unsigned,
    Signed,
    Double,
    TextString,
    // The owning kinds, which hold an object in `storage_`.
    DecodedString,
    Array,
    Object
  };

  void set_null() noexcept { kind_ = Kind::Null; }
  void set_bool(bool value) noexcept {
    kind_ = Kind::Bool;
    boolean_ = value;
  }
  void set_unsigned(std::uint64_t value) noexcept {
    kind_ = Kind::Unsigned;
    unsigned_integer_ = value;
  }
  void set_signed(std::int64_t value) noexcept {
    kind_ = Kind::Signed;
    signed_integer_ = value;
  }
  void set_double(double value) noexcept {
    kind_ = Kind::Double;
    real_ = value;
  }
  void set_text_string(Piece piece) noexcept {
    kind_ = Kind::TextString;
    string_ = piece;
  }
  // Takes ownership of `value`, moved into the slot. The slot held nothing to release.
  void hold(std::string&& value) noexcept { emplace<std::string>(Kind::DecodedString, value); }
  void hold(JsonArray&& value) noexcept { emplace<JsonArray>(Kind::Array, value); }
  void hold(JsonObject&& value) noexcept { emplace<JsonObject>(Kind::Object, value); }

  [[nodiscard]] bool owns() const noexcept { return kind_ >= Kind::DecodedString; }

  // Moves what this slot holds into `to`, which held nothing to release; this slot is then
  // left holding nothing to release.
  void relocate_to(Slot& to) noexcept {
    to = *this;
    switch (kind_) {
      case Kind::DecodedString: to.hold(std::move(decoded())); break;
      case Kind::Array: to.hold(std::move(array())); break;
      case Kind::Object: to.hold(std::move(object())); break;
      case Kind::Null:
      case Kind::Bool:
      case Kind::Unsigned:
      case Kind::Signed:
      case Kind::Double:
      case Kind::TextString: return;  // owns nothing: the copy is all
    }
    release();
  }

  // Ends the life of what an owning slot holds; the slot then holds null.
  void release() noexcept {
    switch (kind_) {
      case Kind::DecodedString: std::destroy_at(&decoded()); break;
      case Kind::Array: std::destroy_at(&array()); break;
      case Kind::Object: std::destroy_at(&object()); break;
      case Kind::Null:
      case Kind::Bool:
      case Kind::Unsigned:
      case Kind::Signed:
      case Kind::Double:
      case Kind::TextString: break;
    }
    kind_ = Kind::Null;
  }

  // Calls `make` with what the JsonValue of this slot is made from (a string in the text is
  // found in `text`). What an owning slot holds is moved out and released; when `make` throws,
  // the slot still holds it.
  template <typename Make>
  void take(const char* text, Make&& make) {
    switch (kind_) {
      case Kind::Null: make(nullptr); return;
      case Kind::Bool: make(boolean_); return;
      case Kind::Unsigned: make(unsigned_integer_); return;
      case Kind::Signed: make(signed_integer_); return;
      case Kind::Double: make(real_); return;
      case Kind::TextString: make(std::string_view(text + string_.offset, string_.size)); return;
      case Kind::DecodedString: make(std::move(decoded())); break;
      case Kind::Array: make(std::move(array())); break;
      case Kind::Object: make(std::move(object())); break;
    }
    release();
  }

 private:
  template <typename T>
  void emplace(Kind kind, T& value) noexcept {
    ::new (static_cast<void*>(storage_)) T(std::move(value));
    kind_ = kind;
  }
  [[nodiscard]] std::string& decoded() noexcept {
    return *std::launder(reinterpret_cast<std::string*>(storage_));
  }
  [[nodiscard]] JsonArray& array() noexcept {
    return *std::launder(reinterpret_cast<JsonArray*>(storage_));
  }
  [[nodiscard]] JsonObject& object() noexcept {
    return *std::launder(reinterpret_cast<JsonObject*>(storage_));
  }

  Kind kind_;
  union {
    bool boolean_;
    std::uint64_t unsigned_integer_;
    std::int64_t signed_integer_;
    double real_;
    Piece string_;
    alignas(std::string) alignas(JsonArray) alignas(JsonObject) unsigned char
        storage_[std::max({sizeof(std::string), sizeof(JsonArray), sizeof(JsonObject)})];
  };
};

// Moves slots to new storage, for InlineStack: each relocated into its new place.
struct RelocateSlots {
  void operator()(Slot* to, Slot* from, std::size_t count) const noexcept {
    for (std::size_t i = 0; i < count; ++i) from[i].relocate_to(to[i]);
  }
};

// The stack of finished values, which owns what its slots hold: whatever is still held when the
// stack is destroyed (a read that failed, or an exception) is released with it.
class SlotStack {
 public:
  SlotStack() noexcept = default;
  SlotStack(const SlotStack&) = delete;
  SlotStack& operator=(const SlotStack&) = delete;
  ~SlotStack() { release_from(0); }

  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }
  [[nodiscard]] Slot& operator[](std::size_t index) noexcept { return slots_[index]; }
  [[nodiscard]] Slot* data() noexcept { return slots_.data(); }

  // A new slot on top, whose content the caller sets (by a set_ or hold member) before anything
  // else can throw.
  Slot& push() { return slots_.push(); }
  // Drops the slots from `size` on, none of which owns anything any more (all were taken).
  void shrink_to(std::size_t size) noexcept { slots_.shrink_to(size); }
  // Releases what the slots from `size` on still own, and drops those slots.
  void release_from(std::size_t size) noexcept {
    for (std::size_t i = size; i < slots_.size(); ++i) slots_[i].release();
    slots_.shrink_to(size);
  }

 private:
  InlineStack<Slot, 64, RelocateSlots> slots_;
};

// Builds the document from what the grammar reports. Finished values wait on one stack, keys on
// another; a container, when it closes, takes its elements (and keys) off the top of the stacks
// and makes each element's JsonValue (and each member's key) once, in place, so that no
// container grows element by element and an object is sorted once.
//
// Why this builder and not a plain one of standard containers: the plain one, measured beside
// it, fell well below RapidJSON's DOM on the small answers, where this one is even with it. What
// the plain one pays for: heap stacks for every document, each element moved twice, keys as
// strings before their object exists, a sort that moves members and allocates. The figures are
// in json/src/README.md, and only there.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::span<const std::byte> text) noexcept
      : text_(reinterpret_cast<const char*>(text.data())) {}

  void null_value() { values_.push().set_null(); }
  void bool_value(bool value) { values_.push().set_bool(value); }
  void unsigned_value(std::uint64_t value) { values_.push().set_unsigned(value); }
  void signed_value(std::int64_t value) { values_.push().set_signed(value); }
  void double_value(double value) { values_.push().set_double(value); }
  static bool wants_string_value() noexcept { return true; }
  void string_value(std::string_view content, grammar::Storage storage) {
    Slot& slot = values_.push();
    if (storage == grammar::Storage::Text) {
      slot.set_text_string(offset_in_text(content));
      return;
    }
    // Decoded content is copied once, into the string the value will keep.
    slot.set_null();  // until the copy is made, which may throw
    slot.hold(std::string(content));
  }

  void begin_array() { open_.push_back({values_.size(), keys_.size(), decoded_keys_.size()}); }
  void end_array();

  void begin_object() { open_.push_back({values_.size(), keys_.size(), decoded_keys_.size()}); }
  static bool wants_key() noexcept { return true; }
  void key(std::string_view content, grammar::Storage storage) {
    if (storage == grammar::Storage::Text) {
      keys_.push_back({offset_in_text(content), false});
      return;
    }
    // Decoded content is copied into decoded_keys_, where it stays until its object closes.
    const Piece piece{decoded_keys_.size(), content.size()};
    decoded_keys_.append(content);
    keys_.push_back({piece, true});
  }
  void end_object();

  // The document, once the grammar has read the whole text without error.
  [[nodiscard]] JsonValue take_document() &&;

 private:
  // Where an open container's elements (and an object's keys, and the decoded bytes of its keys)
  // begin on the stacks.
  struct Open {
    std::size_t values;
    std::size_t keys;
    std::size_t decoded;
  };
  struct Key {
    Piece piece;
    bool decoded;  // the piece lies in decoded_keys_, not in the text
  };
  // A key, with its first eight bytes as one number whose order is theirs (see Name's
  // constructor); most keys differ there, and compare as numbers.
  struct Name {
    Name() noexcept = default;
    explicit Name(std::string_view key) noexcept;
    std::uint64_t head = 0;
    std::string_view view;
  };

  [[nodiscard]] Piece offset_in_text(std::string_view content) const noexcept {
    return {static_cast<std::size_t>(content.data() - text_), content.size()};
  }

  const char* const text_;
  SlotStack values_;
  InlineStack<Key, 32> keys_;
  InlineStack<Open, 16> open_;
  InlineStack<Name, 32> names_;           // the closing object's keys, reused by every object
  InlineStack<std::uint32_t, 32> order_;  // its member indices in key order
  std::string decoded_keys_;  // the decoded bytes of the open objects' keys that had escapes
};

static_assert(grammar::Consumer<DocumentBuilder>);

// ---- Closing containers ----------------------------------------------------------------------
// Defined in the header with the callbacks: the grammar's pass over a document is instantiated
// in reader.cc, beside parse_json, and sees the whole builder.

namespace builder_detail {

// The byte order of two keys, as std::string's compare gives it. Where their heads are equal
// and one key is shorter than eight bytes, it is the other's beginning.
template <typename Name>
inline int compare(const Name& a, const Name& b) noexcept {
  if (a.head != b.head) return a.head < b.head ? -1 : 1;
  if (a.view.size() < 8 || b.view.size() < 8) {
    return a.view.size() < b.view.size() ? -1 : a.view.size() > b.view.size() ? 1 : 0;
  }
  return a.view.substr(8).compare(b.view.substr(8));
}

// Whether each key comes after the one before it: the members are in order, once each.
template <typename Name>
inline bool strictly_ascending(const Name* names, std::size_t count) noexcept {
  for (std::size_t i = 1; i < count; ++i)
    if (compare(names[i - 1], names[i]) >= 0) return false;
  return true;
}

}  // namespace builder_detail

// The head is the key's first eight bytes big-end first, zeros after a shorter key's last, so
// that comparing heads as numbers compares those bytes in order. Most keys differ there.
inline DocumentBuilder::Name::Name(std::string_view key) noexcept : view(key) {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(key.data());
  if (key.size() >= 8) {
    std::memcpy(&head, bytes, sizeof head);
    if constexpr (std::endian::native == std::endian::little) head = __builtin_bswap64(head);
  } else {
    for (std::size_t i = 0; i < key.size(); ++i) head |= std::uint64_t{bytes[i]} << (56 - 8 * i);
  }
}

inline void DocumentBuilder::end_array() {
  const Open open = open_.back();
  open_.pop_back();
  const std::size_t first = open.values;
  JsonArray elements;
  elements.reserve(values_.size() - first);
  for (std::size_t i = first; i < values_.size(); ++i) {
    values_[i].take(text_, [&elements](auto&& argument) {
      elements.emplace_back(std::forward<decltype(argument)>(argument));
    });
  }
  values_.shrink_to(first);
  values_.push().hold(std::move(elements));  // cannot throw: a slot was just freed
}

inline void DocumentBuilder::end_object() {
  const Open open = open_.back();
  open_.pop_back();
  const std::size_t count = keys_.size() - open.keys;
  // The keys as names, now that the decoded keys stay where they are until the object is made.
  names_.resize_uninitialized(count);
  Name* const names = names_.data();
  for (std::size_t i = 0; i < count; ++i) {
    const Key& key = keys_[open.keys + i];
    const char* const bytes = key.decoded ? decoded_keys_.data() : text_;
    names[i] = Name(std::string_view(bytes + key.piece.offset, key.piece.size));
  }
  Slot* const values = values_.data() + open.values;

  std::vector<JsonObject::Member> members;
  members.reserve(count);
  auto add = [&members, names, values, this](std::size_t i) {
    values[i].take(text_, [&members, name = names[i].view](auto&& argument) {
      members.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                           std::forward_as_tuple(std::forward<decltype(argument)>(argument)));
    });
  };
  if (builder_detail::strictly_ascending(names, count)) {
    for (std::size_t i = 0; i < count; ++i) add(i);
    values_.shrink_to(open.values);
  } else {
    // Sorted by key through an index, so that each member is made once, in its place; of
    // repeated keys the one latest in the text (the highest index) is kept, as
    // JsonObject::from_members keeps it.
    order_.resize_uninitialized(count);
    std::uint32_t* const order = order_.data();
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order, order + count, [names](std::uint32_t a, std::uint32_t b) {
      const int by_key = builder_detail::compare(names[a], names[b]);
      return by_key < 0 || (by_key == 0 && a < b);
    });
    bool repeated = false;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t i = order[k];
      if (k + 1 < count && builder_detail::compare(names[order[k + 1]], names[i]) == 0) {
        repeated = true;
        continue;
      }
      add(i);
    }
    // The values of repeated keys that were passed over may still own what they hold.
    if (repeated) {
      values_.release_from(open.values);
    } else {
      values_.shrink_to(open.values);
    }
  }
  keys_.shrink_to(open.keys);
  decoded_keys_.resize(open.decoded);
  values_.push().hold(JsonObject::from_sorted_members(std::move(members)));
}

inline JsonValue DocumentBuilder::take_document() && {
  JsonValue document;
  values_[0].take(text_, [&document](auto&& argument) {
    document = JsonValue(std::forward<decltype(argument)>(argument));
  });
  return document;
}

}  // namespace corvane::json
