// ByteVector: a growable byte sequence whose storage comes from std::malloc, so that it can be
// handed to another binary and released there with std::free.
#pragma once

#include "corvane/standard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace corvane {

class ByteVector {
 public:
  ByteVector() noexcept = default;
  explicit ByteVector(std::size_t capacity) { reserve(capacity); }
  ByteVector(const ByteVector&) = delete;
  ByteVector& operator=(const ByteVector&) = delete;
  ByteVector(ByteVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteVector& operator=(ByteVector&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~ByteVector() { std::free(data_); }

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  [[nodiscard]] std::span<const std::byte> bytes() const noexcept {
    return {reinterpret_cast<const std::byte*>(data_), size_};
  }

  // Grows the storage to hold at least `capacity` bytes. Exhausted memory throws std::bad_alloc,
  // which the plugin's boundary turns into the end of the process.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
  }

  void push_back(std::uint8_t byte) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = byte;
  }
  void append(const void* bytes, std::size_t count) {
    if (count == 0) return;
    if (capacity_ - size_ < count) grow(count);
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }

  // Room for `count` more bytes, grown as an append grows it (to at least twice the capacity),
  // so that the appends that follow find it.
  void reserve_more(std::size_t count) {
    if (capacity_ - size_ < count) grow(count);
  }
  void clear() noexcept { size_ = 0; }

  // Gives up the storage: the caller now owns `data` and frees it with std::free.
  struct Released {
    std::uint8_t* data;
    std::size_t size;
    std::size_t capacity;
  };
  [[nodiscard]] Released release() noexcept {
    return {std::exchange(data_, nullptr), std::exchange(size_, 0), std::exchange(capacity_, 0)};
  }

 private:
  void grow(std::size_t extra) {
    std::size_t wanted = size_ + extra;
    std::size_t doubled = capacity_ < 64 ? 64 : capacity_ * 2;
    reserve(wanted > doubled ? wanted : doubled);
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace corvane
