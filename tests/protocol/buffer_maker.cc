// A library built apart from the protocol tests that makes byte buffers for them, so that they
// can let go of buffers made in another binary, also once this library is unloaded.
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "corvane/byte_vector.h"
#include "corvane/protocol/byte_buffer.h"

#define CORVANE_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int own_rule_runs = 0;

// Code of this library: it must still be loaded when the last holder lets go.
void release_own(void* block) {
  std::free(block);
  ++own_rule_runs;
}

}  // namespace

// Makes two buffers: `own_rule` holds "made with this library's rule" in a block that
// release_own frees; `from_byte_vector` holds "made from a byte vector", whose rule is the C
// library's free.
CORVANE_TEST_EXPORT void corvane_test_make_buffers(
    corvane::protocol::ByteBuffer* own_rule, corvane::protocol::ByteBuffer* from_byte_vector) {
  static constexpr char OWN[] = "made with this library's rule";
  void* block = std::malloc(sizeof OWN - 1);
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, OWN, sizeof OWN - 1);
  *own_rule = corvane::protocol::ByteBuffer::wrap(block, sizeof OWN - 1, &release_own, block);

  corvane::ByteVector bytes;
  bytes.append("made from a byte vector");
  *from_byte_vector = corvane::protocol::ByteBuffer(std::move(bytes));
}

// How often release_own has run.
CORVANE_TEST_EXPORT int corvane_test_own_rule_runs() { return own_rule_runs; }
