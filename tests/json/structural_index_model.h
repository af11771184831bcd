// The structural index's token bytes by their definition (json/src/structural_index.h), found
// one byte at a time: what the tests and the structural index fuzzer hold every kernel against.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace corvane::json::structural {

// The token bytes by their definition, one byte at a time.
inline std::vector<std::size_t> model_tokens(std::string_view text) {
  std::vector<std::size_t> tokens;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    bool token = false;
    if (in_string) {
      token = byte == '\\' || byte < 0x20;
      if (!escaped && byte == '"') {
        in_string = false;
        token = true;
      }
    } else {
      token = byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r';
      if (!escaped && byte == '"') in_string = true;
    }
    escaped = !escaped && byte == '\\';
    if (token) tokens.push_back(i);
  }
  return tokens;
}

}  // namespace corvane::json::structural
