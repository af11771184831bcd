// Strict JSON text reader: bytes in, one JsonValue or the first error out.
#include "corvane/json/reader.h"

#include <span>
#include <string>
#include <string_view>

#include "document_builder.h"
#include "grammar.h"
#include "readers.h"

namespace corvane::json {

std::string JsonParseError::display() const {
  std::string text(reason);
  if (line == 0) return text;
  text += " at line ";
  text += std::to_string(line);
  text += " column ";
  text += std::to_string(column);
  return text;
}

Result<JsonValue, JsonParseError> parse_json_with(std::span<const std::byte> text,
                                                  structural::Classifier classify,
                                                  structural::Indexing indexing) {
  DocumentBuilder builder(text);
  // The builder is the grammar's consumer, so its document is taken only once the whole text has
  // passed; on error the partial one dies with the builder.
  if (auto error = grammar::read(text, builder, classify, indexing)) return unexpected(*error);
  return std::move(builder).take_document();
}

Result<JsonValue, JsonParseError> parse_json(std::span<const std::byte> text) {
  return parse_json_with(text, structural::fastest(), structural::Indexing::AtWhitespace);
}

Result<JsonValue, JsonParseError> parse_json(std::string_view text) {
  // Views the same characters as bytes, without a copy; the length goes along, so an embedded NUL
  // does not end the text.
  return parse_json(std::as_bytes(std::span(text)));
}

}  // namespace corvane::json
