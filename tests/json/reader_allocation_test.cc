// The reader when the heap runs out: with the n-th allocation of a read failing, for every n, the
// read throws std::bad_alloc and leaves nothing allocated, or succeeds with the same document.
// Built as its own binary, as it replaces the global operator new.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "corvane/json/reader.h"
#include "corvane/json/value.h"

namespace {

std::size_t live_blocks = 0;        // blocks from operator new not yet deleted
std::size_t allocations_left = 0;   // when armed, the allocations that succeed before one fails
bool armed = false;

}  // namespace

// The replacements pair malloc with free, which GCC cannot see through its own pairing rules.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (armed) {
    if (allocations_left == 0) throw std::bad_alloc();
    --allocations_left;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  ++live_blocks;
  return block;
}
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  --live_blocks;
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace corvane::json {
namespace {

TEST(ParseJsonOutOfMemory, EveryFailedAllocationReleasesWhatWasBuilt) {
  // Long strings and keys (past a short string's inline buffer), escaped ones, containers under
  // repeated keys (the earlier ones are dropped), and more values than the builder holds inline,
  // so that its stacks move to the heap while finished containers wait on them.
  std::string text =
      R"({"a key longer than a short string":[{"x":"a value longer than a short string"}],)"
      R"("\u0062 escaped key longer than a short string":{"b":["\n escaped value, also long"]},)"
      R"("dup":[1,{"k":"a value that is dropped with its key"}],"dup":{"v":[[],{}]},"list":[)";
  for (int i = 0; i < 80; ++i) text += R"({"n":[")" + std::to_string(i) + R"( and more text"]},)";
  text += R"("last"],"dup":"the last one kept"})";

  auto expected = parse_json(text);
  ASSERT_TRUE(expected) << expected.error().display();
  std::size_t failures = 0;
  for (std::size_t succeeding = 0;; ++succeeding) {
    const std::size_t live_before = live_blocks;
    bool threw = false;
    {
      allocations_left = succeeding;
      armed = true;
      try {
        auto read = parse_json(text);
        armed = false;
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, *expected);
      } catch (const std::bad_alloc&) {
        armed = false;
        threw = true;
      }
    }
    EXPECT_EQ(live_blocks, live_before) << "after " << succeeding << " allocations";
    if (!threw) break;
    ++failures;
  }
  // Every allocation of a whole read was made to fail once.
  EXPECT_GT(failures, 100u);
}

}  // namespace
}  // namespace corvane::json
