// The multimodal image response adapter: finds the image address in the upstream answer and,
// for the multimodal-generation endpoint, stores {"created": ..., "data": [{"url": ...}]} as
// the converted body.
#include "image_adapter.h"

#include <optional>
#include <string_view>

#include "corvane/json/path_reader.h"
#include "corvane/protocol/byte_buffer.h"
#include "corvane/protocol/contract_violation.h"
#include "corvane/protocol/http_context.h"
#include "image_answer.h"

namespace corvane::plugin {
namespace {

// output.choices[0].message.content[0].image, walked with lenient indexing: each step past a
// missing member, a non-object, a non-array or an empty array reaches nothing, and of a key
// repeated in an object the last occurrence counts.
constexpr json::PathStep IMAGE_PATH[] = {
    json::PathStep::member("output"),  json::PathStep::member("choices"),
    json::PathStep::first_element(),   json::PathStep::member("message"),
    json::PathStep::member("content"), json::PathStep::first_element(),
    json::PathStep::member("image"),
};

}  // namespace

std::string_view failure_text(AdapterFailure failure) noexcept {
  switch (failure) {
    case AdapterFailure::ProviderNotFound:
      return protocol::PROVIDER_NOT_FOUND;
    case AdapterFailure::ImageNotFound:
      return "image field is not found";
    case AdapterFailure::ClockBeforeEpoch:
      return "second time provided was later than self";
  }
  return "unknown adapter failure";
}

Result<Ok, AdapterError> adapt_image_response(protocol::HttpContext& context, Clock clock) {
  // The provider comes first: its absence is reported even when the body is missing or bad.
  // Of the provider only the api_url is acted on, so it is not copied out: the stored value is
  // checked whole, exactly as lookup_provider() checks it, and the api_url's suffix is tested in
  // place under the same lock. The answer is the same, as the stored provider is what a copy
  // would hold.
  const std::optional<bool> generation_endpoint =
      context.with_provider([](const protocol::ProviderView& provider) {
        return provider.api_url->ends_with(MULTIMODAL_GENERATION_PATH);
      });
  if (!generation_endpoint) return unexpected(AdapterError(AdapterFailure::ProviderNotFound));

  if (!context.upstream_body)
    throw protocol::ContractViolation(
        "the context has no upstream body, although the host must supply one before a response "
        "converter runs");

  // Read where it lies: the body is neither copied nor changed. The whole body is checked as
  // parse_json checks it, and only the image is kept: a view into the body, or its decoded copy
  // when it was written with escapes.
  Result<json::PathString, json::JsonParseError> image =
      json::read_string_at(context.upstream_body->bytes(), IMAGE_PATH);
  if (!image) return unexpected(AdapterError(image.error()));
  if (!image->found()) return unexpected(AdapterError(AdapterFailure::ImageNotFound));

  // The clock is read only once the image was found.
  ClockReading now = clock();
  if (!now) return unexpected(AdapterError(AdapterFailure::ClockBeforeEpoch));
  const auto created = static_cast<std::uint32_t>(*now);  // the low 32 bits

  if (!*generation_endpoint) return Ok{};

  context.set_converted_body(protocol::ByteBuffer(image_generation_answer(created, image->content())));
  return Ok{};
}

}  // namespace corvane::plugin
