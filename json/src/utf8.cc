// The public face of the UTF-8 rule: one character, and whole texts by the fastest kernel.
#include "corvane/json/utf8.h"

#include "utf8_codec.h"

namespace corvane::json {

Utf8Character utf8_character_at(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return {};
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  return utf8::decode(begin + at, begin + text.size());
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept {
  return utf8_character_at(text, at).length;
}

bool is_utf8(std::string_view text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  return utf8::valid(begin, begin + text.size());
}

}  // namespace corvane::json
