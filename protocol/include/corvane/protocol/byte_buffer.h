// ByteBuffer: an immutable, shared byte sequence that carries its own release rule, so that
// whichever side (host or plugin) lets go of it last releases it the way its maker chose.
#pragma once

#include "corvane/standard.h"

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

// Copies share the bytes and count their holders atomically, so copies may be held and let go
// on different threads; one buffer object is not to be used from two threads at once. Every
// constructor that takes storage over gives the strong guarantee: when it throws (only
// std::bad_alloc), nothing was taken and the caller still owns what it passed.
class ByteBuffer {
 public:
  // An empty buffer that holds nothing; what a moved-from buffer becomes.
  ByteBuffer() noexcept = default;

  // A ByteVector for up to `bytes` bytes with room after them for what a buffer made of it
  // keeps (the holders' count and the rule): written within `bytes`, it becomes a ByteBuffer
  // in its one block.
  [[nodiscard]] static ByteVector vector_for(std::size_t bytes) {
    return ByteVector(bytes + SHARED_ROOM);
  }

  // The bytes of a ByteVector, handed over without a copy. Its rule is the C library's free,
  // which is no code of the maker's: the buffer may outlive the binary that made it. When the
  // vector's spare capacity has room for them (as a vector from vector_for has), the holders'
  // count and the rule are kept there, after the bytes, and the one free of the vector's block
  // lets go of both; otherwise they take a block of their own.
  explicit ByteBuffer(ByteVector&& bytes) {
    const std::size_t at = (bytes.size() + alignof(Shared) - 1) / alignof(Shared) * alignof(Shared);
    if (bytes.data() != nullptr && at <= bytes.capacity() &&
        bytes.capacity() - at >= sizeof(Shared)) {
      ByteVector::Released storage = bytes.release();
      Shared* shared = new (storage.data + at) Shared{{1}, &::free, storage.data, true};
      take(shared, storage.data, storage.size);
      return;
    }
    Shared* shared = make_shared(&::free);
    ByteVector::Released storage = bytes.release();
    shared->context = storage.data;
    take(shared, storage.data, storage.size);
  }

  // The storage of a std::vector or std::string, moved in without copying a byte and freed,
  // spare capacity included, when the last holder lets go. A string short enough to keep its
  // bytes inside the string object itself (at most 15 bytes with libstdc++) has no storage to
  // hand over; those few bytes move with the object. The rule is code of the binary that made
  // the buffer, which must stay loaded until the last holder lets go.
  explicit ByteBuffer(std::vector<std::uint8_t>&& bytes) { take_container(std::move(bytes)); }
  explicit ByteBuffer(std::string&& bytes) { take_container(std::move(bytes)); }

  // Memory of the caller's own: `rule(context)` runs when the last holder lets go. A null
  // `rule` means the memory outlives every holder (a static region, or a block of the host's
  // that it frees only after every context that holds the buffer has gone): such a buffer has
  // nothing to count or release, and making or copying it allocates nothing.
  [[nodiscard]] static ByteBuffer wrap(const void* data, std::size_t size, ReleaseRule rule,
                                       void* context) {
    ByteBuffer buffer;
    buffer.take(rule == nullptr ? nullptr : make_shared(rule, context), data, size);
    return buffer;
  }
  // Bytes that outlive every holder, such as a literal.
  [[nodiscard]] static ByteBuffer from_static(std::string_view bytes) {
    return wrap(bytes.data(), bytes.size(), nullptr, nullptr);
  }

  ByteBuffer(const ByteBuffer& other) noexcept
      : data_(other.data_), size_(other.size_), shared_(other.shared_) {
    if (shared_ != nullptr) shared_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        shared_(std::exchange(other.shared_, nullptr)) {}
  // Assigning lets go of the bytes held before, as the destructor does.
  ByteBuffer& operator=(const ByteBuffer& other) noexcept {
    ByteBuffer copy(other);
    swap(copy);
    return *this;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    ByteBuffer taken(std::move(other));
    swap(taken);
    return *this;
  }
  // A release rule that throws here (or in an assignment) ends the process: call `release`
  // first where a rule may fail.
  ~ByteBuffer() { release(); }

  // Lets go of the bytes now. When this was the last holder the rule runs; if it throws, the
  // failure passes on and the buffer is empty all the same.
  void release() {
    Shared* shared = std::exchange(shared_, nullptr);
    data_ = nullptr;
    size_ = 0;
    if (shared == nullptr || shared->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ReleaseRule rule = shared->rule;
    void* context = shared->context;
    if (!shared->in_context) std::free(shared);  // else the rule frees it with the bytes
    if (rule != nullptr) rule(context);
  }

  // The bytes, contiguous and read-only; data() may be null when size() is 0.
  [[nodiscard]] const std::byte* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  // How many holders share these bytes, 0 for a buffer that holds nothing or whose bytes
  // outlive every holder (for tests and diagnostics: another thread may change it at any
  // moment).
  [[nodiscard]] std::size_t holders() const noexcept {
    return shared_ == nullptr ? 0 : shared_->holders.load(std::memory_order_relaxed);
  }

  void swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(shared_, other.shared_);
  }
  friend void swap(ByteBuffer& a, ByteBuffer& b) noexcept { a.swap(b); }

 private:
  // The holders' count and the maker's rule, in one block from std::malloc that the last holder
  // frees with std::free, or inside the block of a ByteVector's bytes that the rule frees: no
  // code of either binary is needed to let go of it.
  struct Shared {
    std::atomic<std::size_t> holders;
    ReleaseRule rule;
    void* context;
    bool in_context = false;  // lies in the block that `rule(context)` frees
  };
  // The spare capacity after its bytes that lets a ByteVector's buffer keep its count and rule
  // in the vector's own block, whatever the vector's size.
  static constexpr std::size_t SHARED_ROOM = sizeof(Shared) + alignof(Shared) - 1;

  static Shared* make_shared(ReleaseRule rule, void* context = nullptr) {
    void* block = std::malloc(sizeof(Shared));
    if (block == nullptr) throw std::bad_alloc();
    return new (block) Shared{{1}, rule, context};
  }

  void take(Shared* shared, const void* data, std::size_t size) noexcept {
    shared_ = shared;
    data_ = static_cast<const std::byte*>(data);
    size_ = size;
  }

  template <typename Container>
  void take_container(Container&& bytes) {
    Shared* shared = make_shared(&delete_container<Container>);
    Container* owned = nullptr;
    try {
      owned = new Container(std::move(bytes));
    } catch (...) {
      std::free(shared);
      throw;
    }
    shared->context = owned;
    take(shared, owned->data(), owned->size());
  }
  template <typename Container>
  static void delete_container(void* container) {
    delete static_cast<Container*>(container);
  }

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  Shared* shared_ = nullptr;
};

}  // namespace corvane::protocol
