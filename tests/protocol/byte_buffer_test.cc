// ByteBuffer: storage taken over without copying, shared copies, and release rules that run
// once, pass their failures on, and work across separately built binaries.
#include "corvane/protocol/byte_buffer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/byte_vector.h"

namespace {

using corvane::ByteVector;
using corvane::protocol::ByteBuffer;

const std::byte* as_bytes(const void* data) { return static_cast<const std::byte*>(data); }

// A host's rule that counts its runs.
struct RuleRuns {
  std::atomic<int> runs{0};

  static void count(void* self) { ++static_cast<RuleRuns*>(self)->runs; }
  ByteBuffer wrap(std::string_view bytes) {
    return ByteBuffer::wrap(bytes.data(), bytes.size(), &count, this);
  }
};

// With room after its bytes the vector's block also holds the count and the rule, and the one
// free releases both; without it they take a block of their own. Either way the bytes stay where
// they are, and the sanitizer build reports a block freed twice or never. A vector from
// vector_for(n) has the room for up to n bytes; one of exactly n bytes, or a byte more, has not.
TEST(ByteBuffer, KeepsItsCountInTheVectorsSpareRoomWhenThereIsSome) {
  using Make = ByteVector (*)(std::size_t size);
  const Make makers[] = {
      [](std::size_t size) { return ByteVector(size); },
      [](std::size_t size) { return ByteVector(size + 1); },
      [](std::size_t size) { return ByteBuffer::vector_for(size); },
      [](std::size_t size) { return ByteBuffer::vector_for(size + 7); },
  };
  for (const Make make : makers) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{13}}) {
      ByteVector vector = make(size);
      for (std::size_t k = 0; k < size; ++k) vector.push_back(static_cast<std::uint8_t>('a' + k));
      const std::uint8_t* bytes = vector.data();
      std::optional<ByteBuffer> buffer(std::in_place, std::move(vector));
      ByteBuffer copy = *buffer;
      EXPECT_EQ(buffer->data(), as_bytes(bytes));
      EXPECT_EQ(copy.view(), std::string("abcdefghijklm", size));
      EXPECT_EQ(copy.holders(), 2u);
      buffer.reset();
      EXPECT_EQ(copy.holders(), 1u);
      EXPECT_EQ(copy.view(), std::string("abcdefghijklm", size));  // the count did not overwrite them
      copy.release();
      EXPECT_EQ(copy.holders(), 0u);
    }
  }
}

TEST(ByteBuffer, TakesStorageOverWithoutCopying) {
  // Spare capacity goes with the storage; the sanitizer build reports it if it is not freed.
  ByteVector vector(256);
  vector.append("from a byte vector");
  const void* vector_bytes = vector.data();
  ByteBuffer from_vector(std::move(vector));
  EXPECT_EQ(from_vector.data(), as_bytes(vector_bytes));
  EXPECT_EQ(from_vector.view(), "from a byte vector");
  EXPECT_EQ(vector.data(), nullptr);

  std::vector<std::uint8_t> std_vector{1, 2, 3};
  std_vector.reserve(256);
  const void* std_vector_bytes = std_vector.data();
  ByteBuffer from_std_vector(std::move(std_vector));
  EXPECT_EQ(from_std_vector.data(), as_bytes(std_vector_bytes));
  EXPECT_EQ(from_std_vector.size(), 3u);

  std::string text(100, 'x');  // long enough to live outside the string object
  const void* text_bytes = text.data();
  ByteBuffer from_string(std::move(text));
  EXPECT_EQ(from_string.data(), as_bytes(text_bytes));
  EXPECT_EQ(from_string.view(), std::string(100, 'x'));

  static constexpr std::string_view LITERAL = "a static region";
  ByteBuffer from_static = ByteBuffer::from_static(LITERAL);
  EXPECT_EQ(from_static.data(), as_bytes(LITERAL.data()));
  EXPECT_EQ(from_static.size(), LITERAL.size());
}

TEST(ByteBuffer, ShortStringKeepsItsBytes) {
  ByteBuffer buffer(std::string("short"));
  EXPECT_EQ(buffer.view(), "short");
}

TEST(ByteBuffer, CopiesShareTheBytesAndTheRuleRunsOnceWhenTheLastGoes) {
  static constexpr std::string_view BYTES = "shared bytes";
  RuleRuns rule;
  ByteBuffer original = rule.wrap(BYTES);
  ByteBuffer copy = original;
  ByteBuffer assigned = ByteBuffer::from_static("replaced by the assignment");
  assigned = copy;
  ByteBuffer moved = std::move(copy);
  EXPECT_EQ(copy.data(), nullptr);  // NOLINT: a moved-from buffer holds nothing
  EXPECT_EQ(original.holders(), 3u);
  EXPECT_EQ(moved.data(), original.data());
  EXPECT_EQ(assigned.data(), as_bytes(BYTES.data()));

  original.release();
  assigned.release();
  EXPECT_EQ(rule.runs, 0);
  EXPECT_EQ(moved.holders(), 1u);
  EXPECT_EQ(moved.view(), BYTES);

  moved.release();
  EXPECT_EQ(rule.runs, 1);
  EXPECT_TRUE(moved.empty());
  moved.release();  // holds nothing: nothing runs again
  EXPECT_EQ(rule.runs, 1);
}

TEST(ByteBuffer, CopiesLetGoOnManyThreadsRunTheRuleOnce) {
  RuleRuns rule;
  {
    ByteBuffer buffer = rule.wrap("bytes held on many threads");
    std::vector<std::thread> holders;
    for (int i = 0; i < 8; ++i) {
      holders.emplace_back([copy = buffer]() mutable {
        for (int j = 0; j < 1000; ++j) {
          ByteBuffer another = copy;
          (void)another.view();
        }
        copy.release();
      });
    }
    for (std::thread& holder : holders) holder.join();
    EXPECT_EQ(rule.runs, 0);
  }
  EXPECT_EQ(rule.runs, 1);
}

TEST(ByteBuffer, FailingRulePassesThroughReleaseAndLeavesTheBufferEmpty) {
  int runs = 0;
  ByteBuffer buffer = ByteBuffer::wrap("doomed", 6, [](void* count) {
    ++*static_cast<int*>(count);
    throw std::runtime_error("the host's rule failed");
  }, &runs);
  ByteBuffer copy = buffer;

  copy.release();  // not the last holder: the rule does not run
  EXPECT_EQ(runs, 0);

  EXPECT_THROW(buffer.release(), std::runtime_error);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.holders(), 0u);
  EXPECT_NO_THROW(buffer.release());
  EXPECT_EQ(runs, 1);
}

TEST(ByteBuffer, AbsentDiffersFromEmpty) {
  std::optional<ByteBuffer> absent;
  std::optional<ByteBuffer> empty_bodies[] = {
      ByteBuffer(ByteVector()), ByteBuffer(std::string()), ByteBuffer::from_static(""),
      ByteBuffer()};
  EXPECT_FALSE(absent.has_value());
  for (const std::optional<ByteBuffer>& empty : empty_bodies) {
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(empty->view(), "");
  }
}

// The buffer maker is a separate library with its own copy of every inline function.
using MakeBuffers = void (*)(ByteBuffer*, ByteBuffer*);
using OwnRuleRuns = int (*)();

TEST(ByteBuffer, BufferFromAnotherBinaryIsReleasedByItsMakersRule) {
  void* maker = dlopen(CORVANE_TEST_BUFFER_MAKER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(maker, nullptr) << dlerror();
  auto make_buffers = reinterpret_cast<MakeBuffers>(dlsym(maker, "corvane_test_make_buffers"));
  auto own_rule_runs = reinterpret_cast<OwnRuleRuns>(dlsym(maker, "corvane_test_own_rule_runs"));
  ASSERT_NE(make_buffers, nullptr);
  ASSERT_NE(own_rule_runs, nullptr);

  ByteBuffer own_rule;
  ByteBuffer from_byte_vector;
  make_buffers(&own_rule, &from_byte_vector);
  EXPECT_EQ(own_rule.view(), "made with this library's rule");
  EXPECT_EQ(from_byte_vector.view(), "made from a byte vector");

  ByteBuffer copy = own_rule;
  own_rule.release();
  EXPECT_EQ(own_rule_runs(), 0);
  copy.release();  // this binary lets go; the maker's rule runs
  EXPECT_EQ(own_rule_runs(), 1);

  // The maker is gone for good, and a byte vector's buffer needs none of its code: its rule is
  // the C library's free.
  ASSERT_EQ(dlclose(maker), 0);
  EXPECT_EQ(dlopen(CORVANE_TEST_BUFFER_MAKER, RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(from_byte_vector.view(), "made from a byte vector");
  from_byte_vector.release();
  EXPECT_TRUE(from_byte_vector.empty());
}

}  // namespace
