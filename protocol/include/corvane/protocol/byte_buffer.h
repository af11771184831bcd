// ByteBuffer: an immutable, shared byte sequence that carries its own release rule, so that
// whichever side (host or plugin) lets go of it last releases it the way its maker chose.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdlib.h>  // ::free, whose address is the rule of ByteVector storage
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/byte_vector.h"

namespace corvane::protocol {

// Gives a buffer's storage back; called once, with the maker's context, by the last holder.
// It may throw: `ByteBuffer::release` passes the failure on.
using ReleaseRule = void (*)(void* context);

class ByteBuffer {
 public:
  // The bytes of a ByteVector, handed over without a copy. Its rule is the C library's free,
  // which is no code of the maker's: the buffer may outlive the binary that made it.
  explicit ByteBuffer(ByteVector&& bytes) {
    ByteVector::Released storage = bytes.release();
    try {
      adopt(storage.data, storage.size, &::free, storage.data);
    } catch (...) {
      std::free(storage.data);
      throw;
    }
  }

  // The storage of a std::vector or std::string, moved in without copying a byte and freed,
  // spare capacity included, when the last holder lets go. The rule is code of the binary that
  // made the buffer, which must stay loaded until then.
  explicit ByteBuffer(std::vector<std::uint8_t>&& bytes) { adopt_container(std::move(bytes)); }
  explicit ByteBuffer(std::string&& bytes) { adopt_container(std::move(bytes)); }

  // Memory of the caller's own: `rule(context)` runs when the last holder lets go; a null
  // `rule` means the memory outlives every holder (a static region).
  [[nodiscard]] static ByteBuffer wrap(const void* data, std::size_t size, ReleaseRule rule,
                                       void* context) {
    ByteBuffer buffer;
    buffer.adopt(data, size, rule, context);
    return buffer;
  }
  // Bytes that outlive every holder, such as a literal.
  [[nodiscard]] static ByteBuffer from_static(std::string_view bytes) {
    return wrap(bytes.data(), bytes.size(), nullptr, nullptr);
  }

  // Copies share the bytes.
  ByteBuffer(const ByteBuffer& other) noexcept
      : data_(other.data_), size_(other.size_), shared_(other.shared_) {
    if (shared_ != nullptr) shared_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  ByteBuffer& operator=(const ByteBuffer& other) noexcept {
    ByteBuffer copy(other);
    swap(copy);
    return *this;
  }
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        shared_(std::exchange(other.shared_, nullptr)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    ByteBuffer taken(std::move(other));
    swap(taken);
    return *this;
  }
  // A release rule that throws here ends the process; use `release` to see its failure.
  ~ByteBuffer() { release(); }

  // Lets go of the bytes now. When this was the last holder the rule runs; if it throws, the
  // failure passes on and the buffer is empty all the same.
  void release() {
    Shared* shared = std::exchange(shared_, nullptr);
    data_ = nullptr;
    size_ = 0;
    if (shared == nullptr || shared->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ReleaseRule rule = shared->release;
    void* context = shared->context;
    std::free(shared);
    if (rule != nullptr) rule(context);
  }

  [[nodiscard]] const std::byte* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  // How many holders share these bytes (for tests and diagnostics).
  [[nodiscard]] std::size_t holders() const noexcept {
    return shared_ == nullptr ? 0 : shared_->holders.load(std::memory_order_relaxed);
  }

  void swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(shared_, other.shared_);
  }

 private:
  // The holders' count and the maker's rule, in one block from std::malloc that the last holder
  // frees with std::free: no code of either binary is needed to let go of it.
  struct Shared {
    std::atomic<std::size_t> holders;
    ReleaseRule release;
    void* context;
  };

  ByteBuffer() noexcept = default;

  template <typename Container>
  void adopt_container(Container&& bytes) {
    auto* owned = new Container(std::move(bytes));
    try {
      adopt(owned->data(), owned->size(), &delete_container<Container>, owned);
    } catch (...) {
      delete owned;
      throw;
    }
  }
  template <typename Container>
  static void delete_container(void* container) {
    delete static_cast<Container*>(container);
  }

  void adopt(const void* data, std::size_t size, ReleaseRule rule, void* context) {
    void* block = std::malloc(sizeof(Shared));
    if (block == nullptr) throw std::bad_alloc();
    shared_ = new (block) Shared{{1}, rule, context};
    data_ = static_cast<const std::byte*>(data);
    size_ = size;
  }

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  Shared* shared_ = nullptr;
};

}  // namespace corvane::protocol
