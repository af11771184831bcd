// The response adapter: turns the upstream multimodal-generation answer into an image-generation
// answer stored as the context's converted body.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "clock.h"
#include "corvane/json/reader.h"
#include "corvane/protocol/http_context.h"
#include "corvane/result.h"

namespace corvane::plugin {

// The path whose providers get the converted answer; matched as the api_url's last 54 bytes.
inline constexpr std::string_view MULTIMODAL_GENERATION_PATH =
    "/api/v1/services/aigc/multimodal-generation/generation";
static_assert(MULTIMODAL_GENERATION_PATH.size() == 54);

// The failures that the adapter detects itself, each with one fixed text.
enum class AdapterFailure : std::uint8_t { ProviderNotFound, ImageNotFound, ClockBeforeEpoch };
[[nodiscard]] std::string_view failure_text(AdapterFailure failure) noexcept;

// Why an adaptation failed in the ordinary way: one of the adapter's own failures, or the
// reader's error, whose display text is the message.
using AdapterError = std::variant<AdapterFailure, json::JsonParseError>;

// Runs the adapter on `context`, reading `clock` once, after the image was found. On every
// failure the context is unchanged; on success it is changed only when the provider's api_url
// ends with MULTIMODAL_GENERATION_PATH. Throws protocol::ContractViolation when the stored
// provider is unreadable or a found provider comes without an upstream body.
[[nodiscard]] Result<Ok, AdapterError> adapt_image_response(protocol::HttpContext& context,
                                                            Clock clock);

}  // namespace corvane::plugin
