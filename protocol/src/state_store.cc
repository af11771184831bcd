// The request's shared state: shards chosen by a keyed SipHash of the key's bytes, each a hash
// map under its own reader-writer lock.
#include "corvane/protocol/state_store.h"

#include <bit>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace corvane::protocol {

namespace {

std::uint64_t read_le64(const char* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// SipHash with `C` compression rounds per 8-byte word and `D` finalization rounds.
template <int C, int D>
std::uint64_t siphash(HashKey key, std::string_view bytes) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575, key.k1 ^ 0x646f72616e646f6d,
             key.k0 ^ 0x6c7967656e657261, key.k1 ^ 0x7465646279746573};
  auto compress = [&s](std::uint64_t word) noexcept {
    s.v3 ^= word;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= word;
  };

  const char* data = bytes.data();
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) compress(read_le64(data + at));

  // The last word: the remaining 0 to 7 bytes, little-endian, under the length's low byte.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
  for (std::size_t i = 0; i < bytes.size() - whole; ++i)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[whole + i])) << (8 * i);
  compress(last);

  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// A stored key with its hash, so that neither a lookup nor a rehash hashes a stored key again.
struct StoredKey {
  std::string bytes;
  std::uint64_t hash;
};

// A sought key: the caller's bytes, borrowed, and their hash. Looking one up allocates nothing.
struct SoughtKey {
  std::string_view bytes;
  std::uint64_t hash;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const StoredKey& key) const noexcept { return key.hash; }
  std::size_t operator()(const SoughtKey& key) const noexcept { return key.hash; }
};

// Byte for byte: nothing is normalised.
struct KeyEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.hash == b.hash && std::string_view(a.bytes) == std::string_view(b.bytes);
  }
};

HashKey random_hash_key() {
  std::random_device device;
  auto word = [&device] {
    std::uint64_t high = device();
    return (high << 32) | device();
  };
  HashKey key;
  key.k0 = word();
  key.k1 = word();
  return key;
}

}  // namespace

std::uint64_t siphash13(HashKey key, std::string_view bytes) noexcept {
  return siphash<1, 3>(key, bytes);
}

std::uint64_t siphash24(HashKey key, std::string_view bytes) noexcept {
  return siphash<2, 4>(key, bytes);
}

// Each shard on cache lines of its own, so that threads locking neighbouring shards do not
// contend for one line.
struct alignas(64) StateStore::Shard {
  using Map = std::unordered_map<StoredKey, json::JsonValue, KeyHash, KeyEqual>;
  std::shared_mutex mutex;
  Map entries;
};

StateStore::StateStore(std::size_t shard_count) : StateStore(shard_count, random_hash_key()) {}

StateStore::StateStore(std::size_t shard_count, HashKey key)
    : key_(key),
      shard_count_(shard_count == 0 ? 1 : shard_count),
      shards_(std::make_unique<Shard[]>(shard_count_)) {}

StateStore::~StateStore() = default;

std::optional<StateReadHandle> StateStore::get(std::string_view key) const {
  const SoughtKey sought{key, hash(key)};
  Shard& shard = shards_[shard_index(sought.hash)];
  std::shared_lock lock(shard.mutex);
  auto found = shard.entries.find(sought);
  if (found == shard.entries.end()) return std::nullopt;  // the lock goes with `lock`
  return StateReadHandle(std::move(lock), found->first.bytes, found->second);
}

bool StateStore::insert(std::string key, json::JsonValue value) {
  const std::uint64_t key_hash = hash(key);
  Shard& shard = shards_[shard_index(key_hash)];
  std::unique_lock lock(shard.mutex);
  // try_emplace leaves `value` alone when the key is present; it is released after the lock.
  return shard.entries.try_emplace(StoredKey{std::move(key), key_hash}, std::move(value)).second;
}

bool StateStore::insert_or_assign(std::string key, json::JsonValue value) {
  const std::uint64_t key_hash = hash(key);
  Shard& shard = shards_[shard_index(key_hash)];
  json::JsonValue replaced;  // released after the lock, however large it is
  std::unique_lock lock(shard.mutex);
  auto found = shard.entries.find(SoughtKey{key, key_hash});
  if (found != shard.entries.end()) {
    replaced = std::exchange(found->second, std::move(value));
    return true;
  }
  shard.entries.emplace(StoredKey{std::move(key), key_hash}, std::move(value));
  return false;
}

std::optional<json::JsonValue> StateStore::remove(std::string_view key) {
  const SoughtKey sought{key, hash(key)};
  Shard& shard = shards_[shard_index(sought.hash)];
  Shard::Map::node_type taken;  // the entry, released after the lock
  {
    std::unique_lock lock(shard.mutex);
    auto found = shard.entries.find(sought);
    if (found == shard.entries.end()) return std::nullopt;
    taken = shard.entries.extract(found);
  }
  return std::move(taken.mapped());
}

std::size_t StateStore::shard_count() const noexcept { return shard_count_; }

std::size_t StateStore::shard_of(std::string_view key) const noexcept {
  return shard_index(hash(key));
}

std::uint64_t StateStore::hash(std::string_view bytes) const noexcept {
  return siphash13(key_, bytes);
}

bool StateStore::shard_writable(std::size_t shard) const {
  if (shard >= shard_count_) throw std::out_of_range("no such shard in the state store");
  std::unique_lock lock(shards_[shard].mutex, std::try_to_lock);
  return lock.owns_lock();
}

// The high half picks the shard; the maps inside take their buckets from the whole hash.
std::size_t StateStore::shard_index(std::uint64_t key_hash) const noexcept {
  return static_cast<std::size_t>((key_hash >> 32) % shard_count_);
}

}  // namespace corvane::protocol
