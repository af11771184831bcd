// Long texts from short inputs, for the fuzzers of the reader: it checks UTF-8 in blocks of
// 32 KB and classifies text in chunks of 4 KB, beyond the few kilobytes a fuzzer's input has. An
// input whose first byte is 0xFE is therefore not read as it is but expanded: after that byte, a
// repeat count (two bytes, little-endian), the length of a head and of a unit (one byte each),
// then the head, the unit and the rest, the tail; the text is head + unit × count + tail, of at
// most MAX_EXPANDED bytes unless the fuzzer asks for fewer. A text that starts with 0xFE could
// only fail at its first byte, so nothing else is lost.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::fuzz {

inline constexpr unsigned char EXPAND = 0xFE;
inline constexpr std::size_t MAX_EXPANDED = std::size_t{1} << 20;

// The text an input stands for: the input itself, or its expansion (of at most `max` bytes),
// made in `expanded`.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size, std::string& expanded,
                                std::size_t max = MAX_EXPANDED) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size < 5 || data[0] != EXPAND) return input;
  const std::size_t count = data[1] | std::size_t{data[2]} << 8;
  const std::size_t head_size = std::min<std::size_t>(data[3], size - 5);
  const std::size_t unit_size = std::min<std::size_t>(data[4], size - 5 - head_size);
  const std::string_view head = input.substr(5, head_size);
  const std::string_view unit = input.substr(5 + head_size, unit_size);
  const std::string_view tail = input.substr(5 + head_size + unit_size);
  expanded.assign(head);
  for (std::size_t k = 0; k < count && expanded.size() + unit.size() <= max; ++k)
    expanded.append(unit);
  expanded.append(tail);
  return expanded;
}

}  // namespace corvane::fuzz
