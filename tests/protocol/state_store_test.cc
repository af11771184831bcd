// StateStore: the keyed hash, exact keys, the shard locks that handles hold, and concurrent use.
#include "corvane/protocol/state_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/json/value.h"

namespace {

using corvane::json::JsonArray;
using corvane::json::JsonObject;
using corvane::json::JsonValue;
using corvane::protocol::HashKey;
using corvane::protocol::SharedValue;
using corvane::protocol::siphash13;
using corvane::protocol::siphash24;
using corvane::protocol::StateReadHandle;
using corvane::protocol::StateStore;

// The key 00 01 .. 0f of the published SipHash values.
constexpr HashKey SEQUENCE_KEY{0x0706050403020100, 0x0f0e0d0c0b0a0908};

// 00 01 .. (length - 1), in storage of exactly that size, so that a read past the end is caught
// by the address sanitizer.
struct Message {
  explicit Message(std::size_t length) : bytes(new char[length == 0 ? 1 : length]), size(length) {
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i);
  }
  [[nodiscard]] std::string_view view() const { return {bytes.get(), size}; }

  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

TEST(SipHash, RoundFunctionGivesThePublishedSipHash24Values) {
  EXPECT_EQ(siphash24(SEQUENCE_KEY, Message(15).view()), 0xa129ca6149be45e5u);
  EXPECT_EQ(siphash24(SEQUENCE_KEY, Message(0).view()), 0x726fdb47dd0e0e31u);
}

// SipHash-1-3 under the zero key, as an independent implementation computes it (CPython's hash
// of bytes with PYTHONHASHSEED=0 is SipHash-1-3 under a zero key).
TEST(SipHash, SipHash13AgreesWithAnIndependentImplementation) {
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  constexpr Case CASES[] = {
      {1, 0x68a914128e01e473}, {7, 0x2f098ab0c751325a},  {8, 0xead411e67ebe2eea},
      {15, 0xf30eb725bb91c9ea}, {16, 0x8972188433a5c5b7}, {63, 0x385d3e39e5f37359},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash13(HashKey{}, Message(c.length).view()), c.hash);
  }
}

TEST(SipHash, EveryLengthAndEverySingleBitChangeGivesAnotherHash) {
  std::set<std::uint64_t> seen;
  for (std::size_t length = 0; length <= 64; ++length) {
    SCOPED_TRACE(length);
    Message message(length);
    const std::uint64_t hash = siphash13(SEQUENCE_KEY, message.view());
    EXPECT_EQ(siphash13(SEQUENCE_KEY, message.view()), hash);
    EXPECT_NE(siphash13(HashKey{SEQUENCE_KEY.k0 ^ 1, SEQUENCE_KEY.k1}, message.view()), hash);
    EXPECT_NE(siphash13(HashKey{SEQUENCE_KEY.k0, SEQUENCE_KEY.k1 ^ (1ull << 63)}, message.view()),
              hash);
    EXPECT_TRUE(seen.insert(hash).second);
    for (std::size_t bit = 0; bit < 8 * length; ++bit) {
      message.bytes[bit / 8] = static_cast<char>(message.bytes[bit / 8] ^ (1 << (bit % 8)));
      ASSERT_NE(siphash13(SEQUENCE_KEY, message.view()), hash) << "bit " << bit;
      message.bytes[bit / 8] = static_cast<char>(message.bytes[bit / 8] ^ (1 << (bit % 8)));
    }
  }
}

TEST(StateStore, HashesWithItsOwnKeyAndSpreadsKeysOverTheShards) {
  StateStore seeded(16, SEQUENCE_KEY);
  EXPECT_EQ(seeded.hash("model_proxy:provider"), siphash13(SEQUENCE_KEY, "model_proxy:provider"));

  StateStore drawn_a;
  StateStore drawn_b;
  EXPECT_NE(drawn_a.hash("model_proxy:provider"), drawn_b.hash("model_proxy:provider"));

  std::vector<int> keys_per_shard(seeded.shard_count());
  for (int i = 0; i < 1000; ++i) ++keys_per_shard.at(seeded.shard_of("key:" + std::to_string(i)));
  for (int count : keys_per_shard) EXPECT_GT(count, 0);

  EXPECT_EQ(StateStore(0).shard_count(), 1u);
}

// Every store's key is its own, on one thread and across threads, and none is all zero.
TEST(StateStore, EveryStoreDerivesAHashKeyOfItsOwn) {
  constexpr int THREADS = 4;
  constexpr int STORES = 500;
  std::vector<std::vector<HashKey>> drawn(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < STORES; ++i)
        drawn[static_cast<std::size_t>(t)].push_back(StateStore().hash_key());
    });
  for (std::thread& thread : threads) thread.join();

  std::set<std::pair<std::uint64_t, std::uint64_t>> distinct;
  for (const auto& keys : drawn)
    for (const HashKey& key : keys) {
      EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
      distinct.emplace(key.k0, key.k1);
    }
  EXPECT_EQ(distinct.size(), std::size_t{THREADS * STORES});
}

// A child after fork goes on from its parent's thread serial and count; it must not make the
// keys that its parent makes next.
TEST(StateStore, ChildAfterForkDoesNotShareItsParentsNextKeys) {
  (void)StateStore();  // the secret is drawn before the fork
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const HashKey key = StateStore().hash_key();
    const bool written = write(pipe_ends[1], &key, sizeof key) == static_cast<ssize_t>(sizeof key);
    _exit(written ? 0 : 1);
  }
  const HashKey parents = StateStore().hash_key();
  HashKey childs{};
  const ssize_t got = read(pipe_ends[0], &childs, sizeof childs);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof childs));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(childs, parents);
}

// A shared value is stored without a copy of its tree, read in place through every store that
// holds it, and outlives the stores; taking it out of one gives a copy and leaves it whole.
TEST(StateStore, SharedValueIsHeldNotCopied) {
  JsonObject provider;
  provider.insert_or_assign("name", "tovaro-image");
  provider.insert_or_assign("weight", 100);
  const SharedValue shared{JsonValue(std::move(provider))};
  const JsonValue* tree = &shared.get();
  {
    StateStore first;
    StateStore second(1);
    EXPECT_TRUE(first.insert("model_proxy:provider", shared));
    EXPECT_FALSE(second.insert_or_assign("model_proxy:provider", shared));  // it inserted
    EXPECT_FALSE(first.insert("model_proxy:provider", shared));  // present: left alone
    EXPECT_EQ(&first.get("model_proxy:provider")->value(), tree);
    EXPECT_EQ(&second.get("model_proxy:provider")->value(), tree);

    std::optional<JsonValue> removed = second.remove("model_proxy:provider");
    ASSERT_TRUE(removed);
    EXPECT_NE(&*removed, tree);
    EXPECT_EQ(*removed, shared.get());

    // An owned value replaces a shared one and the other way round.
    EXPECT_TRUE(first.insert_or_assign("model_proxy:provider", JsonValue("owned")));
    EXPECT_EQ(first.get("model_proxy:provider")->value(), JsonValue("owned"));
    EXPECT_TRUE(first.insert_or_assign("model_proxy:provider", shared));
    EXPECT_EQ(&first.get("model_proxy:provider")->value(), tree);
  }
  EXPECT_EQ(shared.get()["name"], JsonValue("tovaro-image"));
}

// Many keys in one shard, short ones kept in their entries and long ones beside them, taken out
// in every position: what is left is found, what went is not.
TEST(StateStore, OneShardHoldsManyKeysThroughRemovals) {
  const std::string long_key(StateStore::KEY_INLINE + 1, 'k');
  const std::vector<std::string> keys = {"a", std::string(StateStore::KEY_INLINE, 'i'), long_key,
                                         long_key + "2", "model_proxy:provider", "z"};
  for (std::size_t removed = 0; removed < keys.size(); ++removed) {
    SCOPED_TRACE(removed);
    StateStore store(1);
    for (const std::string& key : keys) ASSERT_TRUE(store.insert(key, JsonValue(key)));
    ASSERT_EQ(store.remove(keys[removed]), JsonValue(keys[removed]));
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::optional<StateReadHandle> entry = store.get(keys[k]);
      ASSERT_EQ(entry.has_value(), k != removed);
      if (entry) {
        EXPECT_EQ(entry->key(), keys[k]);
        EXPECT_EQ(entry->value(), JsonValue(keys[k]));
      }
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k == removed) continue;
      EXPECT_TRUE(store.remove(keys[k]));
    }
    EXPECT_TRUE(store.insert(keys[removed], nullptr));  // an emptied shard takes keys again
  }
}

TEST(StateStore, InsertsReplacesAndRemoves) {
  StateStore store;
  EXPECT_FALSE(store.get("model_proxy:provider"));
  EXPECT_FALSE(store.remove("model_proxy:provider"));

  EXPECT_TRUE(store.insert("model_proxy:provider", "first"));
  EXPECT_FALSE(store.insert("model_proxy:provider", "second"));  // present: left alone
  {
    std::optional<StateReadHandle> entry = store.get("model_proxy:provider");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->holds_lock());
    EXPECT_EQ(entry->key(), "model_proxy:provider");
    EXPECT_EQ(entry->value(), JsonValue("first"));
  }

  EXPECT_TRUE(store.insert_or_assign("model_proxy:provider", 2));
  EXPECT_FALSE(store.insert_or_assign("other:key", nullptr));
  EXPECT_EQ(store.get("model_proxy:provider")->value(), JsonValue(2));
  EXPECT_TRUE(store.get("other:key")->value().is_null());

  std::optional<JsonValue> removed = store.remove("model_proxy:provider");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, JsonValue(2));
  EXPECT_FALSE(store.get("model_proxy:provider"));
  EXPECT_FALSE(store.remove("model_proxy:provider"));
  EXPECT_TRUE(store.get("other:key"));
}

TEST(StateStore, KeysCompareByteForByte) {
  struct Case {
    std::string_view stored, sought;
  };
  constexpr Case CASES[] = {
      {"model_proxy:provider", "Model_proxy:provider"},
      {"model_proxy:provider", "MODEL_PROXY:PROVIDER"},
      {"model_proxy:provider", "model_proxy:provider "},
      {"model_proxy:provider", " model_proxy:provider"},
      {"model_proxy:provider", "model_proxy:provide"},
      {"model_proxy:provider", "model-proxy:provider"},
      {"caf\xc3\xa9", "cafe\xcc\x81"},  // é composed against e with a combining accent
      {"cafe\xcc\x81", "caf\xc3\xa9"},
      {std::string_view("a\0b", 3), "a"},  // a key may hold NUL bytes
      {"a", std::string_view("a\0", 2)},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.sought)));
    StateStore store;
    ASSERT_TRUE(store.insert(std::string(c.stored), "stored"));
    EXPECT_FALSE(store.get(c.sought));
    EXPECT_FALSE(store.remove(c.sought));
    EXPECT_TRUE(store.insert(std::string(c.sought), "sought"));  // a key of its own
    EXPECT_EQ(store.get(c.stored)->value(), JsonValue("stored"));
    EXPECT_EQ(store.get(c.sought)->value(), JsonValue("sought"));
  }
}

// Asks from another thread, as a thread that holds a handle must not try the lock itself.
bool writable_from_another_thread(const StateStore& store, std::size_t shard) {
  bool writable = false;
  std::thread probe([&] { writable = store.shard_writable(shard); });
  probe.join();
  return writable;
}

// A key other than `key` that lives in the same shard.
std::string neighbour_of(const StateStore& store, std::string_view key) {
  for (int i = 0;; ++i) {
    std::string candidate = "neighbour:" + std::to_string(i);
    if (store.shard_of(candidate) == store.shard_of(key)) return candidate;
  }
}

TEST(StateStore, HandleHoldsTheShardAgainstWritersUntilReleased) {
  StateStore store;
  ASSERT_TRUE(store.insert("held", "value"));
  const std::size_t shard = store.shard_of("held");
  const std::string neighbour = neighbour_of(store, "held");

  EXPECT_FALSE(store.get(neighbour));  // found nothing: holds nothing
  EXPECT_TRUE(writable_from_another_thread(store, shard));

  std::optional<StateReadHandle> entry = store.get("held");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(writable_from_another_thread(store, shard));

  // Readers share the shard meanwhile.
  bool read_meanwhile = false;
  std::thread reader([&] { read_meanwhile = store.get("held").has_value(); });
  reader.join();
  EXPECT_TRUE(read_meanwhile);

  // A writer to the shard cannot finish while the handle is held.
  std::atomic<bool> writer_started{false};
  std::atomic<bool> writer_finished{false};
  std::thread writer([&] {
    writer_started = true;
    store.insert_or_assign(neighbour, "written");
    writer_finished = true;
  });
  while (!writer_started) std::this_thread::yield();
  EXPECT_FALSE(writer_finished);
  EXPECT_FALSE(writable_from_another_thread(store, shard));
  EXPECT_EQ(entry->value(), JsonValue("value"));

  entry->release();
  EXPECT_FALSE(entry->holds_lock());
  writer.join();
  EXPECT_TRUE(writer_finished);
  EXPECT_TRUE(writable_from_another_thread(store, shard));
  EXPECT_EQ(store.get(neighbour)->value(), JsonValue("written"));
}

TEST(StateStore, HandleLetsGoWhenDestroyedOrMovedOver) {
  StateStore store(1);
  ASSERT_TRUE(store.insert("a", 1));
  ASSERT_TRUE(store.insert("b", 2));
  {
    std::optional<StateReadHandle> entry = store.get("a");
    StateReadHandle moved = std::move(*entry);
    entry.reset();
    EXPECT_FALSE(writable_from_another_thread(store, 0));
    moved = std::move(*store.get("b"));  // gives the first lock back, keeps the second
    EXPECT_EQ(moved.value(), JsonValue(2));
    EXPECT_FALSE(writable_from_another_thread(store, 0));
  }
  EXPECT_TRUE(writable_from_another_thread(store, 0));
}

// A value whose members must agree, so that a reader would see a half-written one.
JsonValue versioned(std::uint64_t version) {
  return JsonObject::from_members({
      {"version", version},
      {"copies", JsonArray{version, version, version}},
      {"label", "version " + std::to_string(version)},
  });
}

bool consistent(const JsonValue& value) {
  const JsonValue& version = value["version"];
  const JsonArray* copies = value["copies"].if_array();
  if (version.if_unsigned() == nullptr || copies == nullptr || copies->size() != 3) return false;
  for (const JsonValue& copy : *copies)
    if (copy != version) return false;
  return value["label"] == JsonValue("version " + std::to_string(*version.if_unsigned()));
}

// Readers copy while writers insert, replace and remove in the same two shards; run under the
// thread sanitizer this shows the locking sound.
TEST(StateStore, ConcurrentReadersAndWritersSeeWholeValues) {
  StateStore store(2);
  const std::vector<std::string> keys = {"k0", "k1", "k2", "k3", "k4", "k5"};
  for (const std::string& key : keys) ASSERT_TRUE(store.insert(key, versioned(0)));
  constexpr int ITERATIONS = 2000;
  std::atomic<bool> go{false};
  std::atomic<bool> torn{false};

  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < ITERATIONS; ++i) {
        const std::string& key = keys[static_cast<std::size_t>(i + r) % keys.size()];
        std::optional<StateReadHandle> entry = store.get(key);
        if (!entry) continue;
        if (entry->key() != key) torn = true;
        JsonValue copy = entry->value();
        entry.reset();
        if (!consistent(copy)) torn = true;
      }
    });
  }
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < ITERATIONS; ++i) {
        const std::string& key = keys[static_cast<std::size_t>(i * 7 + w) % keys.size()];
        const auto version = static_cast<std::uint64_t>(i);
        switch ((i + w) % 3) {
          case 0: (void)store.insert(key, versioned(version)); break;
          case 1: (void)store.insert_or_assign(key, versioned(version)); break;
          default: (void)store.remove(key); break;
        }
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_FALSE(torn);
  for (std::size_t shard = 0; shard < store.shard_count(); ++shard)
    EXPECT_TRUE(store.shard_writable(shard));
}

}  // namespace
