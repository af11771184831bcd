// InlineStack: a stack whose first places lie inside the stack object, so that the builder's
// stacks for a small document never reach the heap. Private to the json layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace corvane::json {

// Moves items to new storage as bytes: for items that own nothing.
struct CopyBytes {
  template <typename T>
  void operator()(T* to, T* from, std::size_t count) const noexcept {
    std::memcpy(static_cast<void*>(to), from, count * sizeof(T));
  }
};

// A stack of plain items whose first N places are inside the stack object itself; past N it
// moves to the heap, doubling. When it moves, `Relocate` carries the items over (the old places
// are then dropped unread); the stack never runs an item's destructor, so an item that owns
// something is released by whoever owns the stack (see SlotStack).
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

}  // namespace corvane::json
