// Texts that the plugin hands to the host: buffers from the C library's allocator, which the
// host frees with std::free.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "corvane/protocol/abi.h"

namespace corvane::plugin {

// A copy of `text` in a buffer of exactly its length. Exhausted memory throws std::bad_alloc,
// which the boundary turns into the end of the process.
[[nodiscard]] inline protocol::OwnedText copy_to_owned_text(std::string_view text) {
  if (text.empty()) return protocol::OwnedText{0, nullptr, 0};
  auto* data = static_cast<char*>(std::malloc(text.size()));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, text.data(), text.size());
  return protocol::OwnedText{text.size(), data, text.size()};
}

}  // namespace corvane::plugin
