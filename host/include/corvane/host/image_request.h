// The client's side of a request: an OpenAI image-generation request read with the strict JSON
// reader and rewritten as the platform's multimodal-generation request, the refusal a client
// gets instead when its request cannot be served, and the Authorization that the provider's
// api_key puts in place of the client's. Every host (the nginx module, the C API and the
// bindings on it) converts through here.
#pragma once

#include "corvane/standard.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/byte_vector.h"
#include "corvane/host/request.h"
#include "corvane/protocol/provider.h"
#include "corvane/result.h"

namespace corvane::host {

// What becomes of one member of the client's request. A member whose value is null counts as
// absent, as OpenAI reads its optional members.
enum class MemberRule : std::uint8_t {
  Prompt,     // required, a non-empty string: the text of the one user message's one item
  Model,      // a non-empty string, the model unless the provider has a target_model_name
  Size,       // "<W>x<H>" becomes parameters.size "<W>*<H>"; "auto" sends no size
  OnlyOne,    // the integer 1 and nothing else: the answer carries one image
  OnlyUrl,    // the string "url" and nothing else: the platform answers with addresses
  NotStream,  // false and nothing else: the answer is one JSON document
  Text,       // a string, sent under the same name in parameters
  Seed,       // an integer from 0 to 2147483647, sent under the same name in parameters
  Flag,       // true or false, sent under the same name in parameters
  Ignored,    // an OpenAI member the platform has no use for: not read, not sent
};

struct ImageRequestMember {
  std::string_view name;
  MemberRule rule;
  std::string_view refusal;  // the message when the value breaks the rule; empty for Ignored
};

// The mapping, one row a member, in the order the members are checked (the first member at
// fault is the one refused). Members that are in no row are ignored like the Ignored ones.
[[nodiscard]] std::span<const ImageRequestMember> image_request_members() noexcept;

// Why a client's request is not sent upstream, in OpenAI's error fields.
struct RequestRefusal {
  std::string message;
  std::string_view param;  // the member at fault (static storage); empty: none, null in JSON

  friend bool operator==(const RequestRefusal&, const RequestRefusal&) = default;
};

// The path that ends the api_url of the platform's multimodal-generation endpoint: the plugin
// converts the answers of a provider whose api_url ends with it, and hosts convert its requests.
inline constexpr std::string_view MULTIMODAL_GENERATION_PATH =
    "/api/v1/services/aigc/multimodal-generation/generation";

// Whether `provider` is the platform's multimodal-generation endpoint (its api_url ends with
// MULTIMODAL_GENERATION_PATH): only its requests are converted; another endpoint's pass.
[[nodiscard]] inline bool converts_requests(const protocol::ProviderView& provider) noexcept {
  return provider.api_url != nullptr && provider.api_url->ends_with(MULTIMODAL_GENERATION_PATH);
}

// The status of every refused request.
inline constexpr unsigned REFUSAL_STATUS = 400;
// The Content-Type of the converted request and of the refusal's answer.
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// The platform's request for the client's `body` on `provider`'s route, compact JSON:
//   {"model":…,"input":{"messages":[{"role":"user","content":[{"text":…}]}]},"parameters":{…}}
// with "parameters" left out when no member gives one. The model is the provider's non-empty
// target_model_name, else the client's. A body that is not JSON gets the reader's text in the
// refusal; nothing of the provider ever appears in one. Throws std::bad_alloc only.
[[nodiscard]] Result<ByteVector, RequestRefusal> convert_image_request(
    std::string_view body, const protocol::ProviderView& provider);

// The client's answer to a refusal:
//   {"error":{"message":…,"type":"invalid_request_error","param":…|null,"code":null}}
// Throws std::bad_alloc only.
[[nodiscard]] ByteVector refusal_answer(const RequestRefusal& refusal);

// The client's answer when the gateway itself cannot convert (status 500):
//   {"error":{"message":…,"type":"server_error","param":null,"code":null}}
// Throws std::bad_alloc only.
[[nodiscard]] ByteVector gateway_error_answer(std::string_view message);
// gateway_error_answer(OUT_OF_MEMORY), for a host that has no memory left to write it.
inline constexpr std::string_view OUT_OF_MEMORY_ANSWER =
    R"({"error":{"message":"out of memory","type":"server_error","param":null,"code":null}})";

// The upstream's Authorization value, "Bearer <api_key>", when the provider has an api_key;
// nothing when it has none (the client's own header then passes). An api_key that a header
// cannot carry as it is (empty, or a byte outside printable ASCII, a space or a line break
// among them) is an error whose text never shows the key.
[[nodiscard]] Result<std::optional<std::string>, std::string> upstream_authorization(
    const protocol::ProviderView& provider);

// What a host converts a route's requests with: the provider's fields read once, when the route
// is configured, and its Authorization made once. Borrows the route's provider value: valid
// while the route lives (moving the route keeps it valid). Immutable: any number of threads may
// convert with one at once.
class RequestConverter {
 public:
  // The error is upstream_authorization's, for an api_key that no header can carry.
  [[nodiscard]] static Result<RequestConverter, std::string> read(const Route& route);

  // convert_image_request on this route's provider.
  [[nodiscard]] Result<ByteVector, RequestRefusal> convert(std::string_view body) const {
    return convert_image_request(body, provider_);
  }
  // converts_requests of the route's provider.
  [[nodiscard]] bool converts() const noexcept { return converts_requests(provider_); }
  // "Bearer <api_key>", or nothing when the provider has no api_key.
  [[nodiscard]] const std::optional<std::string>& authorization() const noexcept {
    return authorization_;
  }

 private:
  RequestConverter(protocol::ProviderView provider, std::optional<std::string> authorization)
      : provider_(provider), authorization_(std::move(authorization)) {}

  protocol::ProviderView provider_;
  std::optional<std::string> authorization_;
};

}  // namespace corvane::host
