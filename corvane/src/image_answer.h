// The converted answer, {"created":<created>,"data":[{"url":<image>}]}, written straight into
// the buffer that becomes the converted body: the same bytes as write_json_compact gives for that
// object (members in key order, no whitespace), without building the object first.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/byte_vector.h"
#include "corvane/json/writer.h"
#include "corvane/protocol/byte_buffer.h"

namespace corvane::plugin {

// The answer in a vector that becomes a ByteBuffer in its one block unless escapes outgrow it.
[[nodiscard]] inline ByteVector image_generation_answer(std::uint32_t created,
                                                        std::string_view image) {
  constexpr std::string_view BEFORE_CREATED = R"({"created":)";
  constexpr std::string_view BEFORE_URL = R"(,"data":[{"url":)";
  constexpr std::string_view AFTER_URL = "}]}";
  // The fixed bytes, ten digits and the two quotation marks: an image without escapes fits.
  constexpr std::size_t FRAME = BEFORE_CREATED.size() + 10 + BEFORE_URL.size() + 2 + AFTER_URL.size();
  ByteVector out = protocol::ByteBuffer::vector_for(std::max<std::size_t>(128, FRAME + image.size()));
  out.append(BEFORE_CREATED);
  char digits[10];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, created);
  out.append(digits, static_cast<std::size_t>(written.ptr - digits));
  out.append(BEFORE_URL);
  json::write_json_string(image, out);
  out.append(AFTER_URL);
  return out;
}

}  // namespace corvane::plugin
