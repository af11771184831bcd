// StateStore: the request's shared state, a concurrent map from string keys to JsonValues split
// into shards, each guarded by its own reader-writer lock; and StateReadHandle, which holds one
// shard's shared lock while its entry is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "corvane/json/value.h"

namespace corvane::protocol {

// The 128-bit key of the store's keyed hash (SipHash-1-3): k0 is the key's first 8 bytes read
// as a little-endian word, k1 the last 8.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// Read access to one entry. Holds its shard's lock in shared mode from `get` until the handle
// is released or destroyed; writers to that shard wait meanwhile. Move-only.
class StateReadHandle {
 public:
  StateReadHandle(std::shared_lock<std::shared_mutex> lock, const std::string& key,
                  const json::JsonValue& value) noexcept
      : lock_(std::move(lock)), key_(&key), value_(&value) {}
  StateReadHandle(StateReadHandle&&) noexcept = default;
  StateReadHandle& operator=(StateReadHandle&&) noexcept = default;

  [[nodiscard]] const std::string& key() const noexcept { return *key_; }
  [[nodiscard]] const json::JsonValue& value() const noexcept { return *value_; }
  // Gives the shared lock back; the handle must not be read afterwards.
  void release() noexcept { lock_ = {}; }
  [[nodiscard]] bool holds_lock() const noexcept { return lock_.owns_lock(); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const std::string* key_;
  const json::JsonValue* value_;
};

// Keys compare byte for byte: letter case, normal form and white space all count. The shard of
// a key is chosen by a keyed hash whose key is drawn at random for each store, so that keys an
// outsider picks cannot pile into one shard. All operations are safe from any thread.
class StateStore {
 public:
  static constexpr std::size_t DEFAULT_SHARDS = 16;

  // A store with `shard_count` shards (at least 1) and a hash key drawn from std::random_device.
  explicit StateStore(std::size_t shard_count = DEFAULT_SHARDS);
  // The same with a chosen hash key, for reproducible tests.
  StateStore(std::size_t shard_count, HashKey key);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The entry under `key` with its shard's shared lock held, or nothing, with no lock held.
  [[nodiscard]] std::optional<StateReadHandle> get(std::string_view key) const;

  // The host's side; each takes the shard's lock in exclusive mode.
  // Adds an entry; false, and the store unchanged, when the key is present.
  bool insert(std::string key, json::JsonValue value);
  // Adds an entry or replaces the value of the present one; true when it replaced.
  bool insert_or_assign(std::string key, json::JsonValue value);
  // Takes the entry out; its value, or nothing when the key was absent.
  std::optional<json::JsonValue> remove(std::string_view key);

  [[nodiscard]] std::size_t shard_count() const noexcept;
  // The shard that holds, or would hold, `key`.
  [[nodiscard]] std::size_t shard_of(std::string_view key) const noexcept;
  // SipHash-1-3 of `bytes` under this store's key.
  [[nodiscard]] std::uint64_t hash(std::string_view bytes) const noexcept;
  // Whether a writer could take the lock of `shard` at this moment, found by trying it without
  // waiting (for tests and diagnostics). Not to be called by a thread that holds a handle on
  // that shard.
  [[nodiscard]] bool shard_writable(std::size_t shard) const;

 private:
  struct Shard;
  [[nodiscard]] std::size_t shard_index(std::uint64_t key_hash) const noexcept;

  HashKey key_;
  std::size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
};

// SipHash-1-3 of `bytes` under `key`: 1 compression and 3 finalization rounds.
[[nodiscard]] std::uint64_t siphash13(HashKey key, std::string_view bytes) noexcept;
// SipHash-2-4, the same construction with 2 and 4 rounds, whose published values check the
// round function that both share.
[[nodiscard]] std::uint64_t siphash24(HashKey key, std::string_view bytes) noexcept;

}  // namespace corvane::protocol
