// parse_json and read_string_at with a structural index kernel of the caller's choice, for the
// tests and the fuzzers that hold every kernel against the portable one. Private to the json
// layer; the public functions call these with structural::fastest().
#pragma once

#include <cstddef>
#include <span>

#include "corvane/json/path_reader.h"
#include "corvane/json/reader.h"
#include "structural_index.h"

namespace corvane::json {

[[nodiscard]] Result<JsonValue, JsonParseError> parse_json_with(
    std::span<const std::byte> text, structural::Classifier classify);

[[nodiscard]] Result<PathString, JsonParseError> read_string_at_with(
    std::span<const std::byte> text, std::span<const PathStep> path,
    structural::Classifier classify);

}  // namespace corvane::json
