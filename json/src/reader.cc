// Strict JSON text reader: bytes in, one JsonValue or the first error out.
#include "corvane/json/reader.h"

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
#include <type_traits>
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

// Moves items to new storage as bytes: for items that own nothing.
struct CopyBytes {
  template <typename T>
  void operator()(T* to, T* from, std::size_t count) const noexcept {
    std::memcpy(static_cast<void*>(to), from, count * sizeof(T));
  }
};

// A stack of plain items whose first N places are inside the stack object itself, so that a
// small document keeps its stacks off the heap; past N it moves to the heap, doubling. When it
// moves, `Relocate` carries the items over (the old places are then dropped unread); the stack
// never runs an item's destructor.
template <typename T, std::size_t N, typename Relocate = CopyBytes>
class InlineStack {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  InlineStack() noexcept = default;
  InlineStack(const InlineStack&) = delete;
  InlineStack& operator=(const InlineStack&) = delete;
  ~InlineStack() {
    if (data_ != inline_) std::allocator<T>().deallocate(data_, capacity_);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] T* data() noexcept { return data_; }
  [[nodiscard]] T& operator[](std::size_t index) noexcept { return data_[index]; }
  [[nodiscard]] T& back() noexcept { return data_[size_ - 1]; }

  // A new item on top, left for the caller to set.
  T& push() {
    if (size_ == capacity_) grow(size_ + 1);
    return data_[size_++];
  }
  void push_back(const T& item) { push() = item; }
  void pop_back() noexcept { --size_; }
  // Drops the items from `size` on; `size` is at most size().
  void shrink_to(std::size_t size) noexcept { size_ = size; }
  // Sets the size to `size`; items past the old size are left uninitialised.
  void resize_uninitialized(std::size_t size) {
    if (size > capacity_) grow(size);
    size_ = size;
  }

 private:
  void grow(std::size_t needed) {
    const std::size_t capacity = std::max(needed, capacity_ * 2);
    T* const data = std::allocator<T>().allocate(capacity);
    Relocate{}(data, data_, size_);
    if (data_ != inline_) std::allocator<T>().deallocate(data_, capacity_);
    data_ = data;
    capacity_ = capacity;
  }

  T inline_[N];
  T* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

// Where a string's bytes wait while its container is open: in the text, which outlives the read,
// or, for a key that had escapes, in the builder's buffer of decoded keys. Both by offset, as that
// buffer moves when it grows.
struct Piece {
  std::size_t offset;
  std::size_t size;
};

// A finished value waiting for its container to close. Scalars, and strings that lie in the text,
// are held as they were read, and become JsonValues once, in their container; a string decoded
// from escapes, or a finished array or object, lives in `container` (constructed there in place,
// destroyed by the stack that holds the slot).
struct Slot {
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Unsigned,
    Signed,
    Double,
    TextString,
    // The kinds that own what they hold, in `container`.
    DecodedString,
    Array,
    Object
  };
  Kind kind;
  union {
    bool boolean;
    std::uint64_t unsigned_integer;
    std::int64_t signed_integer;
    double real;
    Piece string;
    alignas(std::string) alignas(JsonArray) alignas(JsonObject) unsigned char
        container[std::max({sizeof(std::string), sizeof(JsonArray), sizeof(JsonObject)})];
  };

  [[nodiscard]] bool holds_container() const noexcept { return kind >= Kind::DecodedString; }
  [[nodiscard]] std::string& decoded() noexcept {
    return *std::launder(reinterpret_cast<std::string*>(container));
  }
  [[nodiscard]] JsonArray& array() noexcept {
    return *std::launder(reinterpret_cast<JsonArray*>(container));
  }
  [[nodiscard]] JsonObject& object() noexcept {
    return *std::launder(reinterpret_cast<JsonObject*>(container));
  }
  // Ends the life of the string, array or object held here; the slot then holds null.
  void destroy_container() noexcept {
    if (kind == Kind::DecodedString) {
      std::destroy_at(&decoded());
    } else if (kind == Kind::Array) {
      std::destroy_at(&array());
    } else {
      std::destroy_at(&object());
    }
    kind = Kind::Null;
  }
};

// Moves slots to new storage: what a slot owns is moved into the new slot and the old one's
// destroyed.
struct MoveSlots {
  void operator()(Slot* to, Slot* from, std::size_t count) const noexcept {
    for (std::size_t i = 0; i < count; ++i) {
      to[i] = from[i];
      if (!from[i].holds_container()) continue;
      void* const place = to[i].container;
      if (from[i].kind == Slot::Kind::DecodedString) {
        ::new (place) std::string(std::move(from[i].decoded()));
      } else if (from[i].kind == Slot::Kind::Array) {
        ::new (place) JsonArray(std::move(from[i].array()));
      } else {
        ::new (place) JsonObject(std::move(from[i].object()));
      }
      from[i].destroy_container();
    }
  }
};

// The stack of finished values. It owns the arrays and objects its slots hold: whatever is still
// held when the stack is destroyed (a read that failed, or an exception) is destroyed with it.
// Slots whose container has been taken hold null and are dropped by lowering the size.
class SlotStack {
 public:
  SlotStack() noexcept = default;
  SlotStack(const SlotStack&) = delete;
  SlotStack& operator=(const SlotStack&) = delete;
  ~SlotStack() { release_from(0); }

  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }
  [[nodiscard]] Slot& operator[](std::size_t index) noexcept { return slots_[index]; }
  [[nodiscard]] Slot* data() noexcept { return slots_.data(); }

  // A new slot on top, whose kind and content the caller sets before anything else can throw.
  Slot& push() { return slots_.push(); }
  // Drops the slots from `size` on, none of which holds a container any more.
  void shrink_to(std::size_t size) noexcept { slots_.shrink_to(size); }
  // Destroys the containers still held from `size` on, and drops those slots.
  void release_from(std::size_t size) noexcept {
    for (std::size_t i = size; i < slots_.size(); ++i) {
      if (slots_[i].holds_container()) slots_[i].destroy_container();
    }
    slots_.shrink_to(size);
  }

 private:
  InlineStack<Slot, 64, MoveSlots> slots_;
};

// Builds the document from what the grammar reports. Finished values wait on one stack, keys on
// another; a container, when it closes, takes its elements (and keys) off the top of the stacks
// and makes each element's JsonValue (and each member's key) once, in place, so that no
// container grows element by element and an object is sorted once.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::span<const std::byte> text) noexcept
      : text_(reinterpret_cast<const char*>(text.data())) {}

  void null_value() { values_.push().kind = Slot::Kind::Null; }
  void bool_value(bool value) {
    Slot& slot = values_.push();
    slot.kind = Slot::Kind::Bool;
    slot.boolean = value;
  }
  void unsigned_value(std::uint64_t value) {
    Slot& slot = values_.push();
    slot.kind = Slot::Kind::Unsigned;
    slot.unsigned_integer = value;
  }
  void signed_value(std::int64_t value) {
    Slot& slot = values_.push();
    slot.kind = Slot::Kind::Signed;
    slot.signed_integer = value;
  }
  void double_value(double value) {
    Slot& slot = values_.push();
    slot.kind = Slot::Kind::Double;
    slot.real = value;
  }
  static bool wants_string_value() noexcept { return true; }
  void string_value(std::string_view content, grammar::Storage storage) {
    Slot& slot = values_.push();
    if (storage == grammar::Storage::Text) {
      slot.kind = Slot::Kind::TextString;
      slot.string = {static_cast<std::size_t>(content.data() - text_), content.size()};
      return;
    }
    // Decoded content is copied once, into the string the value will keep.
    slot.kind = Slot::Kind::Null;
    ::new (static_cast<void*>(slot.container)) std::string(content);
    slot.kind = Slot::Kind::DecodedString;
  }

  void begin_array() { open_.push_back({values_.size(), keys_.size(), decoded_keys_.size()}); }
  void end_array() {
    const Open open = open_.back();
    open_.pop_back();
    const std::size_t first = open.values;
    const std::size_t count = values_.size() - first;
    JsonArray elements;
    elements.reserve(count);
    for (std::size_t i = first; i < values_.size(); ++i) {
      with_value(values_[i], [&elements](auto&& argument) {
        elements.emplace_back(std::forward<decltype(argument)>(argument));
      });
    }
    values_.shrink_to(first);
    Slot& slot = values_.push();
    ::new (static_cast<void*>(slot.container)) JsonArray(std::move(elements));
    slot.kind = Slot::Kind::Array;
  }

  void begin_object() { open_.push_back({values_.size(), keys_.size(), decoded_keys_.size()}); }
  static bool wants_key() noexcept { return true; }
  void key(std::string_view content, grammar::Storage storage) {
    if (storage == grammar::Storage::Text) {
      keys_.push_back({static_cast<std::size_t>(content.data() - text_), content.size()});
      return;
    }
    // Decoded content is copied into decoded_keys_, where it stays until its object closes.
    const std::size_t offset = decoded_keys_.size();
    decoded_keys_.append(content);
    keys_.push_back({offset, content.size() | DECODED_KEY});
  }
  void end_object() {
    const Open open = open_.back();
    open_.pop_back();
    const std::size_t count = keys_.size() - open.keys;
    // The keys as names, now that the decoded keys stay where they are until the object is made.
    names_.resize_uninitialized(count);
    Name* const names = names_.data();
    for (std::size_t i = 0; i < count; ++i) {
      const Piece key = keys_[open.keys + i];
      const bool decoded = (key.size & DECODED_KEY) != 0;
      names[i] = Name(std::string_view((decoded ? decoded_keys_.data() : text_) + key.offset,
                                       key.size & ~DECODED_KEY));
    }
    Slot* const values = values_.data() + open.values;

    std::vector<JsonObject::Member> members;
    members.reserve(count);
    auto add = [&members, names, values, this](std::size_t i) {
      with_value(values[i], [&members, name = names[i].view](auto&& argument) {
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                             std::forward_as_tuple(std::forward<decltype(argument)>(argument)));
      });
    };
    if (strictly_ascending(names, count)) {
      for (std::size_t i = 0; i < count; ++i) add(i);
      values_.shrink_to(open.values);
    } else {
      // Sorted by key through an index, so that each member is made once, in its place; of
      // repeated keys the one latest in the text (the highest index) is kept.
      order_.resize_uninitialized(count);
      std::uint32_t* const order = order_.data();
      for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
      sort_indices(order, count, names);
      bool repeated = false;
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t i = order[k];
        if (k + 1 < count && compare(names[order[k + 1]], names[i]) == 0) {
          repeated = true;
          continue;
        }
        add(i);
      }
      // The values of repeated keys that were passed over may still hold containers.
      if (repeated) {
        values_.release_from(open.values);
      } else {
        values_.shrink_to(open.values);
      }
    }
    keys_.shrink_to(open.keys);
    decoded_keys_.resize(open.decoded);
    Slot& slot = values_.push();
    ::new (static_cast<void*>(slot.container))
        JsonObject(JsonObject::from_sorted_members(std::move(members)));
    slot.kind = Slot::Kind::Object;
  }

  // The document, once the grammar has read the whole text without error.
  [[nodiscard]] JsonValue take_document() && {
    JsonValue document;
    with_value(values_[0], [&document](auto&& argument) {
      document = JsonValue(std::forward<decltype(argument)>(argument));
    });
    return document;
  }

 private:
  // Where an open container's elements (and an object's keys, and the decoded bytes of its keys)
  // begin on the stacks.
  struct Open {
    std::size_t values;
    std::size_t keys;
    std::size_t decoded;
  };
  // Marks a key's size when its bytes are in decoded_keys_ rather than in the text.
  static constexpr std::size_t DECODED_KEY = ~(SIZE_MAX >> 1);
  // Objects of up to this many members have their keys sorted by insertion.
  static constexpr std::size_t INSERTION_SORT_LIMIT = 24;

  // Calls `make` with what the JsonValue of `slot` is made from. A decoded string, array or object
  // is moved out and the slot left holding null; when `make` throws, the slot still holds it.
  template <typename Make>
  void with_value(Slot& slot, Make&& make) {
    switch (slot.kind) {
      case Slot::Kind::Null: make(nullptr); return;
      case Slot::Kind::Bool: make(slot.boolean); return;
      case Slot::Kind::Unsigned: make(slot.unsigned_integer); return;
      case Slot::Kind::Signed: make(slot.signed_integer); return;
      case Slot::Kind::Double: make(slot.real); return;
      case Slot::Kind::TextString:
        make(std::string_view(text_ + slot.string.offset, slot.string.size));
        return;
      case Slot::Kind::DecodedString: make(std::move(slot.decoded())); break;
      case Slot::Kind::Array: make(std::move(slot.array())); break;
      case Slot::Kind::Object: make(std::move(slot.object())); break;
    }
    slot.destroy_container();
  }

  // A key, with its first eight bytes as one number whose order is theirs: the bytes big-end
  // first, zeros after a shorter key's last. Most keys differ there, and compare as numbers.
  struct Name {
    Name() noexcept = default;
    explicit Name(std::string_view key) noexcept : view(key) {
      const auto* const bytes = reinterpret_cast<const unsigned char*>(key.data());
      if (key.size() >= 8) {
        std::memcpy(&head, bytes, sizeof head);
        if constexpr (std::endian::native == std::endian::little) head = __builtin_bswap64(head);
      } else {
        for (std::size_t i = 0; i < key.size(); ++i) {
          head |= std::uint64_t{bytes[i]} << (56 - 8 * i);
        }
      }
    }
    std::uint64_t head = 0;
    std::string_view view;
  };
  // The byte order of two keys, as std::string's compare gives it. Where their heads are equal
  // and one key is shorter than eight bytes, it is the other's beginning.
  static int compare(const Name& a, const Name& b) noexcept {
    if (a.head != b.head) return a.head < b.head ? -1 : 1;
    if (a.view.size() < 8 || b.view.size() < 8) {
      return a.view.size() < b.view.size() ? -1 : a.view.size() > b.view.size() ? 1 : 0;
    }
    return a.view.substr(8).compare(b.view.substr(8));
  }

  // Whether each key comes after the one before it: the members are in order, once each.
  static bool strictly_ascending(const Name* names, std::size_t count) noexcept {
    for (std::size_t i = 1; i < count; ++i)
      if (compare(names[i - 1], names[i]) >= 0) return false;
    return true;
  }
  // Sorts member indices by key, and indices of equal keys ascending.
  static void sort_indices(std::uint32_t* order, std::size_t count, const Name* names) {
    if (count <= INSERTION_SORT_LIMIT) {
      // Stable: equal keys keep their indices ascending.
      for (std::size_t k = 1; k < count; ++k) {
        const std::uint32_t index = order[k];
        const Name& name = names[index];
        std::size_t j = k;
        while (j > 0 && compare(name, names[order[j - 1]]) < 0) {
          order[j] = order[j - 1];
          --j;
        }
        order[j] = index;
      }
      return;
    }
    std::sort(order, order + count, [names](std::uint32_t a, std::uint32_t b) {
      const int by_key = compare(names[a], names[b]);
      return by_key < 0 || (by_key == 0 && a < b);
    });
  }

  const char* const text_;
  SlotStack values_;
  InlineStack<Piece, 32> keys_;  // a decoded key's size is marked with DECODED_KEY
  InlineStack<Open, 16> open_;
  InlineStack<Name, 32> names_;  // the closing object's keys, reused by every object
  InlineStack<std::uint32_t, 32> order_;     // its member indices in key order
  std::string decoded_keys_;  // the decoded bytes of the open objects' keys that had escapes
};

static_assert(grammar::Consumer<DocumentBuilder>);

}  // namespace

Result<JsonValue, JsonParseError> parse_json(std::span<const std::byte> text) {
  DocumentBuilder builder(text);
  if (auto error = grammar::read(text, builder)) return unexpected(*error);
  return std::move(builder).take_document();
}

Result<JsonValue, JsonParseError> parse_json(std::string_view text) {
  return parse_json(std::as_bytes(std::span(text)));
}

}  // namespace corvane::json
