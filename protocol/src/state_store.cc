// The request's shared state: shards chosen by a keyed SipHash of the key's bytes, each a short
// list of entries under its own reader-writer lock; and the keys of the stores' hashes.
#include "corvane/protocol/state_store.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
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

// SipHash with `C` compression rounds per 8-byte word and `D` finalization rounds: the state
// after the message's words, ready for finalization. `wide` starts the 128-bit output form.
template <int C>
SipState sip_compress(HashKey key, std::string_view bytes, bool wide) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575, key.k1 ^ 0x646f72616e646f6d,
             key.k0 ^ 0x6c7967656e657261, key.k1 ^ 0x7465646279746573};
  if (wide) s.v1 ^= 0xee;
  auto compress = [&s](std::uint64_t word) noexcept {
    s.v3 ^= word;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= word;
  };

  const char* data = bytes.data();
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) compress(read_le64(data + at));

  // The last word: the remaining 0 to 7 bytes, little-endian, under the length's low byte. In
  // a message of 8 bytes or more they are the top of the word that ends the message.
  const std::size_t rest = bytes.size() - whole;
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
  if (rest != 0 && whole != 0) {
    last |= read_le64(data + bytes.size() - 8) >> (64 - 8 * rest);
  } else {
    for (std::size_t i = 0; i < rest; ++i)
      last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[whole + i])) << (8 * i);
  }
  compress(last);
  return s;
}

template <int D>
std::uint64_t sip_finalize(SipState& s, std::uint64_t marker) noexcept {
  s.v2 ^= marker;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template <int C, int D>
std::uint64_t siphash(HashKey key, std::string_view bytes) noexcept {
  SipState s = sip_compress<C>(key, bytes, false);
  return sip_finalize<D>(s, 0xff);
}

// The 128-bit output form of SipHash-1-3 (Aumasson and Bernstein, "SipHash: a fast short-input
// PRF", 2012): the same compression with a marked start, and two finalizations.
HashKey siphash13_wide(HashKey key, std::string_view bytes) noexcept {
  SipState s = sip_compress<1>(key, bytes, true);
  HashKey out;
  out.k0 = sip_finalize<3>(s, 0xee);
  s.v1 ^= 0xdd;
  out.k1 = sip_finalize<3>(s, 0);
  return out;
}

// Every store has a SipHash key of its own, and none of them costs a system call.
//
// The process draws a 128-bit secret once, from the kernel (getrandom), on its first store.
// Each thread takes a serial number on its first store and counts the stores it makes; a
// store's key is the 128-bit SipHash-1-3 under the secret of (serial, count).
// SipHash is a pseudo-random function, so:
// - an outsider who knows nothing of the secret cannot predict any store's key, nor choose keys
//   that fall into one shard, however many requests it sends or watches;
// - one store's key, should it leak, tells nothing of the secret or of any other store's key;
// - what can be known is only how many stores a thread has made, which is public anyway.
// Two stores get the same key only if SipHash's 128-bit output collides for two inputs.
//
// After fork the child would otherwise go on with its parent's secret and counters, so that a
// child and its parent (or two children) made the same keys: a handler run in the child draws a
// new secret there. Only the forking thread lives on in the child, and its serial and count are
// now taken under the new secret. glibc drops the handler when the library that registered it is
// unloaded.

HashKey draw_secret() {
  HashKey secret;
  std::uint64_t words[2];
  std::size_t filled = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  while (filled < sizeof words) {
    const ssize_t got = getrandom(bytes + filled, sizeof words - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // A kernel without getrandom: the standard library's device, which reads /dev/urandom.
      std::random_device device("/dev/urandom");
      for (std::uint64_t& word : words) word = (std::uint64_t{device()} << 32) | device();
      break;
    }
  }
  secret.k0 = words[0];
  secret.k1 = words[1];
  return secret;
}

struct ProcessSecret {
  std::once_flag drawn;
  HashKey secret;  // written before `drawn` is set, or in a child before it has other threads
};
ProcessSecret process_secret;

void redraw_in_child() noexcept { process_secret.secret = draw_secret(); }

const HashKey& secret() {
  std::call_once(process_secret.drawn, [] {
    process_secret.secret = draw_secret();
    if (pthread_atfork(nullptr, nullptr, &redraw_in_child) != 0)
      throw std::runtime_error("cannot register the state store's fork handler");
  });
  return process_secret.secret;
}

std::atomic<std::uint64_t> next_thread_serial{0};

struct ThreadStores {
  std::uint64_t serial = next_thread_serial.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t made = 0;
};
thread_local ThreadStores thread_stores;

HashKey derived_hash_key() {
  const HashKey& under = secret();
  ThreadStores& stores = thread_stores;
  for (;;) {
    const std::uint64_t input[2] = {stores.serial, stores.made++};
    const HashKey key = siphash13_wide(
        under, std::string_view(reinterpret_cast<const char*>(input), sizeof input));
    if (key.k0 != 0 || key.k1 != 0) return key;  // a zero key is taken as no key: draw again
  }
}

}  // namespace

std::uint64_t siphash13(HashKey key, std::string_view bytes) noexcept {
  return siphash<1, 3>(key, bytes);
}

std::uint64_t siphash24(HashKey key, std::string_view bytes) noexcept {
  return siphash<2, 4>(key, bytes);
}

StateStore::Key::Key(std::string_view bytes) : size_(bytes.size()) {
  if (size_ <= KEY_INLINE) {
    if (size_ != 0) std::memcpy(inline_, bytes.data(), size_);  // an empty view may be null
  } else {
    heap_ = new char[size_];
    std::memcpy(heap_, bytes.data(), size_);
  }
}

StateStore::Key::Key(Key&& other) noexcept : size_(other.size_) {
  if (size_ <= KEY_INLINE) {
    std::memcpy(inline_, other.inline_, size_);
  } else {
    heap_ = std::exchange(other.heap_, nullptr);
    other.size_ = 0;
  }
}

StateStore::Key& StateStore::Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    this->~Key();
    new (this) Key(std::move(other));
  }
  return *this;
}

StateStore::Key::~Key() {
  if (size_ > KEY_INLINE) delete[] heap_;
}

StateStore::Entry* StateStore::Shard::find(std::uint64_t key_hash,
                                           std::string_view key) noexcept {
  auto matches = [&](const Entry& entry) {
    return entry.hash == key_hash && entry.key.view() == key;  // nothing is normalised
  };
  if (!first) return nullptr;  // `rest` is empty while `first` is
  if (matches(*first)) return &*first;
  for (Entry& entry : rest)
    if (matches(entry)) return &entry;
  return nullptr;
}

StateStore::StateStore(std::size_t shard_count) : StateStore(shard_count, derived_hash_key()) {}

StateStore::StateStore(std::size_t shard_count, HashKey key)
    : key_(key), shard_count_(shard_count == 0 ? 1 : shard_count) {
  if (shard_count_ > DEFAULT_SHARDS) more_shards_ = std::make_unique<Shard[]>(shard_count_);
}

StateStore::StateStore(std::string_view key, SharedValue value) : StateStore() {
  const std::uint64_t key_hash = hash(key);
  add(shard_for(key_hash), key_hash, key, json::JsonValue(), std::move(value.value_));
}

StateStore::~StateStore() = default;

std::optional<StateReadHandle> StateStore::get(std::string_view key) const {
  const std::uint64_t key_hash = hash(key);
  Shard& shard = shard_for(key_hash);
  std::shared_lock lock(shard.mutex);
  const Entry* found = shard.find(key_hash, key);
  if (found == nullptr) return std::nullopt;  // the lock goes with `lock`
  return StateReadHandle(std::move(lock), found->key.view(), found->value());
}

// Whether the key was present; its value is replaced only when `replace` says so.
bool StateStore::put(std::string_view key, json::JsonValue owned,
                     std::shared_ptr<const json::JsonValue> shared, bool replace) {
  const std::uint64_t key_hash = hash(key);
  Shard& shard = shard_for(key_hash);
  // What the store lets go of is released after the lock, however large it is: declared before
  // the lock, these go after it.
  json::JsonValue replaced;
  std::shared_ptr<const json::JsonValue> replaced_shared;
  std::unique_lock lock(shard.mutex);
  if (Entry* found = shard.find(key_hash, key)) {
    if (!replace) return true;  // `owned` and `shared` go after the lock as well
    replaced = std::exchange(found->owned, std::move(owned));
    replaced_shared = std::exchange(found->shared, std::move(shared));
    return true;
  }
  add(shard, key_hash, key, std::move(owned), std::move(shared));
  return false;
}

void StateStore::add(Shard& shard, std::uint64_t key_hash, std::string_view key,
                     json::JsonValue&& owned, std::shared_ptr<const json::JsonValue>&& shared) {
  if (!shard.first)
    shard.first.emplace(key_hash, key, std::move(owned), std::move(shared));
  else
    shard.rest.emplace_back(key_hash, key, std::move(owned), std::move(shared));
}

bool StateStore::insert(std::string_view key, json::JsonValue value) {
  return !put(key, std::move(value), nullptr, false);
}

bool StateStore::insert(std::string_view key, SharedValue value) {
  return !put(key, json::JsonValue(), std::move(value.value_), false);
}

bool StateStore::insert_or_assign(std::string_view key, json::JsonValue value) {
  return put(key, std::move(value), nullptr, true);
}

bool StateStore::insert_or_assign(std::string_view key, SharedValue value) {
  return put(key, json::JsonValue(), std::move(value.value_), true);
}

std::optional<json::JsonValue> StateStore::remove(std::string_view key) {
  const std::uint64_t key_hash = hash(key);
  Shard& shard = shard_for(key_hash);
  std::optional<Entry> taken;  // the entry, released after the lock
  {
    std::unique_lock lock(shard.mutex);
    Entry* found = shard.find(key_hash, key);
    if (found == nullptr) return std::nullopt;
    taken.emplace(std::move(*found));
    // The hole is filled from the end, so that `first` is empty only when `rest` is.
    if (!shard.rest.empty()) {
      if (found != &shard.rest.back()) *found = std::move(shard.rest.back());
      shard.rest.pop_back();
    } else {
      shard.first.reset();
    }
  }
  if (taken->shared) return *taken->shared;  // a copy: the tree stays with its other holders
  return std::move(taken->owned);
}

std::size_t StateStore::shard_of(std::string_view key) const noexcept {
  return static_cast<std::size_t>((hash(key) >> 32) % shard_count_);
}

std::uint64_t StateStore::hash(std::string_view bytes) const noexcept {
  return siphash13(key_, bytes);
}

bool StateStore::shard_writable(std::size_t shard) const {
  if (shard >= shard_count_) throw std::out_of_range("no such shard in the state store");
  Shard& chosen = more_shards_ ? more_shards_[shard] : inline_shards_[shard];
  std::unique_lock lock(chosen.mutex, std::try_to_lock);
  return lock.owns_lock();
}

// The high half of the hash picks the shard.
StateStore::Shard& StateStore::shard_for(std::uint64_t key_hash) const noexcept {
  const auto index = static_cast<std::size_t>((key_hash >> 32) % shard_count_);
  return more_shards_ ? more_shards_[index] : inline_shards_[index];
}

}  // namespace corvane::protocol
