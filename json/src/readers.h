// parse_json and read_string_at with a structural index kernel and an Indexing of the caller's
// choice (by default the index from the first byte), for the tests and the fuzzers that hold
// every kernel and every choice against each other. Private to the json layer; the public
// functions call these with structural::fastest() and Indexing::AtWhitespace.
#pragma once

#include <cstddef>
#include <span>

#include "corvane/json/path_reader.h"
#include "corvane/json/reader.h"
#include "structural_index.h"

namespace corvane::json {

[[nodiscard]] Result<JsonValue, JsonParseError> parse_json_with(
    std::span<const std::byte> text, structural::Classifier classify,
    structural::Indexing indexing = structural::Indexing::FromStart);

[[nodiscard]] Result<PathString, JsonParseError> read_string_at_with(
    std::span<const std::byte> text, std::span<const PathStep> path,
    structural::Classifier classify,
    structural::Indexing indexing = structural::Indexing::FromStart);

}  // namespace corvane::json
