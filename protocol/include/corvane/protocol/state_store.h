// StateStore: the request's shared state, a concurrent map from string keys to JsonValues split
// into shards, each guarded by its own reader-writer lock; StateReadHandle, which holds one
// shard's shared lock while its entry is read; and SharedValue, an immutable value that many
// stores hold at once.
#pragma once

#include "corvane/standard.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "corvane/json/value.h"

namespace corvane::protocol {

// The 128-bit key of the store's keyed hash (SipHash-1-3): k0 is the key's first 8 bytes read
// as a little-endian word, k1 the last 8.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  friend bool operator==(const HashKey&, const HashKey&) = default;
};

// A JSON value made once and stored, unchanged, in any number of stores: what a host keeps for
// a value it stores on every request (the provider of a route). Storing it copies no part of
// the tree; the stores and the host share it, and it goes with its last holder. Copies may be
// made and dropped on different threads. Every copy writes one shared count: a host with many
// threads keeps one SharedValue per thread, so that no cache line is written by all of them.
class SharedValue {
 public:
  explicit SharedValue(json::JsonValue value)
      : value_(std::make_shared<const json::JsonValue>(std::move(value))) {}

  [[nodiscard]] const json::JsonValue& get() const noexcept { return *value_; }

 private:
  friend class StateStore;
  std::shared_ptr<const json::JsonValue> value_;
};

// Read access to one entry. Holds its shard's lock in shared mode from `get` until the handle
// is released or destroyed; writers to that shard wait meanwhile. Move-only.
class StateReadHandle {
 public:
  StateReadHandle(std::shared_lock<std::shared_mutex> lock, std::string_view key,
                  const json::JsonValue& value) noexcept
      : lock_(std::move(lock)), key_(key), value_(&value) {}
  StateReadHandle(StateReadHandle&&) noexcept = default;
  StateReadHandle& operator=(StateReadHandle&&) noexcept = default;

  [[nodiscard]] std::string_view key() const noexcept { return key_; }
  [[nodiscard]] const json::JsonValue& value() const noexcept { return *value_; }
  // Gives the shared lock back; the handle must not be read afterwards.
  void release() noexcept { lock_ = {}; }
  [[nodiscard]] bool holds_lock() const noexcept { return lock_.owns_lock(); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  std::string_view key_;
  const json::JsonValue* value_;
};

// Keys compare byte for byte: letter case, normal form and white space all count. The shard of
// a key is chosen by a keyed hash whose key is this store's own, so that keys an outsider picks
// cannot pile into one shard. All operations are safe from any thread.
//
// Made for one request: a new store takes no system call and no heap allocation (its shards
// and each shard's first entry are inside the object, a key of up to KEY_INLINE bytes is kept
// in its entry), so that a host makes one per request. Entries beyond a shard's first take a
// block of the shard's; a shard's entries are scanned by their hashes, which the keyed hash
// spreads evenly over the shards.
class StateStore {
 public:
  // A request's state holds a handful of keys, read by the execution and written by the host;
  // four locks keep a writer of one key off most readers of another. Every shard is made and
  // destroyed with its store (measured: about 45 instructions a shard, a third of what making
  // and filling a store costs with sixteen).
  static constexpr std::size_t DEFAULT_SHARDS = 4;
  // Keys of at most this many bytes are kept inside their entry.
  static constexpr std::size_t KEY_INLINE = 24;

  // A store with DEFAULT_SHARDS shards, or `shard_count` (at least 1), and a hash key of its
  // own, derived from a secret that the process draws once (state_store.cc says how).
  StateStore() : StateStore(DEFAULT_SHARDS) {}
  explicit StateStore(std::size_t shard_count);
  // The same with a chosen hash key, for reproducible tests.
  StateStore(std::size_t shard_count, HashKey key);
  // A store of DEFAULT_SHARDS shards that holds `value` under `key` from the start: what a host
  // makes for each request. No lock is taken, since no other thread can see the store yet.
  StateStore(std::string_view key, SharedValue value);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The entry under `key` with its shard's shared lock held, or nothing, with no lock held.
  [[nodiscard]] std::optional<StateReadHandle> get(std::string_view key) const;

  // The host's side; each takes the shard's lock in exclusive mode. The store keeps a copy of
  // the key and takes the value: a JsonValue moved in, or a SharedValue whose tree it shares.
  // A value that an operation lets go of is released after the lock.
  // Adds an entry; false, and the store unchanged, when the key is present.
  bool insert(std::string_view key, json::JsonValue value);
  bool insert(std::string_view key, SharedValue value);
  // Adds an entry or replaces the value of the present one; true when it replaced.
  bool insert_or_assign(std::string_view key, json::JsonValue value);
  bool insert_or_assign(std::string_view key, SharedValue value);
  // Takes the entry out; its value (a copy of a shared one), or nothing when the key was absent.
  std::optional<json::JsonValue> remove(std::string_view key);

  [[nodiscard]] std::size_t shard_count() const noexcept { return shard_count_; }
  // The shard that holds, or would hold, `key`.
  [[nodiscard]] std::size_t shard_of(std::string_view key) const noexcept;
  // SipHash-1-3 of `bytes` under this store's key.
  [[nodiscard]] std::uint64_t hash(std::string_view bytes) const noexcept;
  // This store's hash key (for tests and diagnostics).
  [[nodiscard]] HashKey hash_key() const noexcept { return key_; }
  // Whether a writer could take the lock of `shard` at this moment, found by trying it without
  // waiting (for tests and diagnostics). Not to be called by a thread that holds a handle on
  // that shard.
  [[nodiscard]] bool shard_writable(std::size_t shard) const;

 private:
  // A stored key: up to KEY_INLINE bytes inside the object, longer ones in a block of its own.
  class Key {
   public:
    explicit Key(std::string_view bytes);
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();

    [[nodiscard]] std::string_view view() const noexcept {
      return {size_ <= KEY_INLINE ? inline_ : heap_, size_};
    }

   private:
    std::size_t size_;
    union {
      char inline_[KEY_INLINE];
      char* heap_;
    };
  };

  // An entry's value is either its own or a SharedValue's tree; readers see one JsonValue.
  struct Entry {
    Entry(std::uint64_t key_hash, std::string_view key_bytes, json::JsonValue&& owned_value,
          std::shared_ptr<const json::JsonValue>&& shared_value) noexcept
        : hash(key_hash),
          key(key_bytes),
          owned(std::move(owned_value)),
          shared(std::move(shared_value)) {}

    std::uint64_t hash;
    Key key;
    json::JsonValue owned;
    std::shared_ptr<const json::JsonValue> shared;

    [[nodiscard]] const json::JsonValue& value() const noexcept {
      return shared ? *shared : owned;
    }
  };

  // A shard keeps its first entry inside it, the others in `rest`. Shards are not padded to
  // cache lines of their own: a request's store is used by a few threads at most, and an
  // alignment beyond 8 would hold every host that places a context in memory of its own to it.
  struct Shard {
    std::shared_mutex mutex;
    std::optional<Entry> first;
    std::vector<Entry> rest;

    [[nodiscard]] Entry* find(std::uint64_t key_hash, std::string_view key) noexcept;
  };

  [[nodiscard]] Shard& shard_for(std::uint64_t key_hash) const noexcept;
  // Whether the key was present; its value is replaced only when `replace` says so.
  bool put(std::string_view key, json::JsonValue owned,
           std::shared_ptr<const json::JsonValue> shared, bool replace);
  // Adds an entry for a key known to be absent, to a shard whose lock is held or not needed.
  // The values are moved straight into the entry: taken by value (here and by Entry), each was
  // moved and destroyed twice more for every request's store; by reference, adding the provider
  // in nginx's worker takes 178 instructions instead of 269 (callgrind, the default build).
  static void add(Shard& shard, std::uint64_t key_hash, std::string_view key,
                  json::JsonValue&& owned, std::shared_ptr<const json::JsonValue>&& shared);

  HashKey key_;
  std::size_t shard_count_;
  // Stores of up to DEFAULT_SHARDS shards use the inline ones; larger ones a block of their own.
  std::unique_ptr<Shard[]> more_shards_;
  mutable std::array<Shard, DEFAULT_SHARDS> inline_shards_;
};

// SipHash-1-3 of `bytes` under `key`: 1 compression and 3 finalization rounds.
[[nodiscard]] std::uint64_t siphash13(HashKey key, std::string_view bytes) noexcept;
// SipHash-2-4, the same construction with 2 and 4 rounds, whose published values check the
// round function that both share.
[[nodiscard]] std::uint64_t siphash24(HashKey key, std::string_view bytes) noexcept;

}  // namespace corvane::protocol
