// Strict JSON text reader: bytes in, one JsonValue or the first error out.
#pragma once

#include "corvane/standard.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvane/json/value.h"
#include "corvane/result.h"

namespace corvane::json {

// Why and where a read failed. `reason` is one of the reader's twenty fixed texts (static
// storage); `line` is 1-based and `column` counts bytes, 0 at the start of a line.
struct JsonParseError {
  std::string_view reason;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "<reason> at line <line> column <column>"; the reason alone when `line` is 0.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const JsonParseError&, const JsonParseError&) = default;
};

// Reads `text` as exactly one JSON value, optionally surrounded by whitespace. The bytes are
// read where they lie and never changed; the value owns copies of its strings.
[[nodiscard]] Result<JsonValue, JsonParseError> parse_json(std::span<const std::byte> text);
[[nodiscard]] Result<JsonValue, JsonParseError> parse_json(std::string_view text);

}  // namespace corvane::json
