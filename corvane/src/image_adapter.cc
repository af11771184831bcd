// The multimodal image response adapter: finds the image address in the upstream answer and,
// for the multimodal-generation endpoint, stores {"created": ..., "data": [{"url": ...}]} as
// the converted body.
#include "image_adapter.h"

#include <optional>
#include <string>
#include <utility>

#include "corvane/json/value.h"
#include "corvane/json/writer.h"
#include "corvane/protocol/byte_buffer.h"
#include "corvane/protocol/contract_violation.h"

namespace corvane::plugin {
namespace {

// The image address under output.choices[0].message.content[0].image, or nullptr when the walk
// ends in anything but a string. Indexing is lenient: each step past a missing member, a
// non-object, a non-array or an empty array gives null.
const std::string* find_image(const json::JsonValue& document) noexcept {
  constexpr std::size_t first = 0;
  return document["output"]["choices"][first]["message"]["content"][first]["image"].if_string();
}

// {"created": <created>, "data": [{"url": <image>}]}, written in key order.
ByteVector image_generation_answer(std::uint32_t created, const std::string& image) {
  json::JsonObject item;
  item.insert_or_assign("url", json::JsonValue(image));
  json::JsonArray data;
  data.emplace_back(std::move(item));
  json::JsonObject answer;
  answer.insert_or_assign("created", json::JsonValue(created));
  answer.insert_or_assign("data", json::JsonValue(std::move(data)));
  return json::write_json_compact(json::JsonValue(std::move(answer)));
}

}  // namespace

std::string_view failure_text(AdapterFailure failure) noexcept {
  switch (failure) {
    case AdapterFailure::ProviderNotFound:
      return "provider is not found";
    case AdapterFailure::ImageNotFound:
      return "image field is not found";
    case AdapterFailure::ClockBeforeEpoch:
      return "second time provided was later than self";
  }
  return "unknown adapter failure";
}

Result<Ok, AdapterError> adapt_image_response(protocol::HttpContext& context, Clock clock) {
  // The provider comes first: its absence is reported even when the body is missing or bad.
  std::optional<protocol::Provider> provider = context.lookup_provider();
  if (!provider) return unexpected(AdapterError(AdapterFailure::ProviderNotFound));

  if (!context.upstream_body)
    throw protocol::ContractViolation(
        "the context has no upstream body, although the host must supply one before a response "
        "converter runs");

  // Parsed where it lies: the body is neither copied nor changed.
  Result<json::JsonValue, json::JsonParseError> document =
      json::parse_json(context.upstream_body->bytes());
  if (!document) return unexpected(AdapterError(document.error()));

  const std::string* image = find_image(*document);
  if (image == nullptr) return unexpected(AdapterError(AdapterFailure::ImageNotFound));

  // The clock is read only once the image was found.
  ClockReading now = clock();
  if (!now) return unexpected(AdapterError(AdapterFailure::ClockBeforeEpoch));
  const auto created = static_cast<std::uint32_t>(*now);  // the low 32 bits

  if (!std::string_view(provider->api_url).ends_with(MULTIMODAL_GENERATION_PATH)) return Ok{};

  context.set_converted_body(protocol::ByteBuffer(image_generation_answer(created, *image)));
  return Ok{};
}

}  // namespace corvane::plugin
