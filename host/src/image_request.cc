// The OpenAI image-generation request as the platform's multimodal-generation request.
#include "corvane/host/image_request.h"

#include <array>
#include <utility>

#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "corvane/json/writer.h"

namespace corvane::host {
namespace {

constexpr std::string_view NOT_JSON = "the request body is not valid JSON: ";
constexpr std::string_view NOT_AN_OBJECT = "the request body must be a JSON object";
constexpr std::string_view NO_PROMPT = "prompt is required";
constexpr std::string_view NO_MODEL =
    "model is required: the request names none and the gateway's provider sets none";
constexpr std::uint64_t SEED_MAX = 2147483647;  // the platform's seeds are 31-bit
// A side of a size: 1 to 5 digits, no leading zero.
constexpr std::size_t SIDE_DIGITS = 5;

constexpr ImageRequestMember IMAGE_REQUEST_MEMBERS[] = {
    {"prompt", MemberRule::Prompt, "prompt must be a non-empty string"},
    {"model", MemberRule::Model, "model must be a non-empty string"},
    {"size", MemberRule::Size,
     R"(size must be "auto" or "<width>x<height>" in pixels, such as "1024x1024")"},
    {"n", MemberRule::OnlyOne,
     "n must be 1: the gateway answers with one image, so more would be generated and lost"},
    {"response_format", MemberRule::OnlyUrl,
     R"(response_format must be "url": the platform answers with image addresses only)"},
    {"stream", MemberRule::NotStream,
     "stream must be false: the gateway answers with one JSON document"},
    {"negative_prompt", MemberRule::Text, "negative_prompt must be a string"},
    {"seed", MemberRule::Seed, "seed must be an integer from 0 to 2147483647"},
    {"watermark", MemberRule::Flag, "watermark must be true or false"},
    {"prompt_extend", MemberRule::Flag, "prompt_extend must be true or false"},
    {"user", MemberRule::Ignored, ""},
    {"quality", MemberRule::Ignored, ""},
    {"style", MemberRule::Ignored, ""},
    {"background", MemberRule::Ignored, ""},
    {"moderation", MemberRule::Ignored, ""},
    {"output_format", MemberRule::Ignored, ""},
    {"output_compression", MemberRule::Ignored, ""},
    {"partial_images", MemberRule::Ignored, ""},
};

// The parameters a request can carry: one for each row that sends one.
constexpr std::size_t MAX_PARAMETERS = [] {
  std::size_t count = 0;
  for (const ImageRequestMember& row : IMAGE_REQUEST_MEMBERS)
    count += row.rule == MemberRule::Size || row.rule == MemberRule::Text ||
             row.rule == MemberRule::Seed || row.rule == MemberRule::Flag;
  return count;
}();

struct Parameter {
  std::string_view name;
  const json::JsonValue* value = nullptr;  // null for the size, which is written from its sides
};

// What the checks found, pointing into the client's document.
struct Reading {
  const std::string* prompt = nullptr;
  const std::string* model = nullptr;
  std::string_view width, height;
  std::array<Parameter, MAX_PARAMETERS> parameters{};
  std::size_t parameter_count = 0;
};

bool is_side(std::string_view digits) {
  if (digits.empty() || digits.size() > SIDE_DIGITS || digits.front() == '0') return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks `value` by the row's rule and records what it gives; false when it breaks the rule.
bool take(const ImageRequestMember& row, const json::JsonValue& value, Reading& reading) {
  switch (row.rule) {
    case MemberRule::Prompt:
    case MemberRule::Model: {
      const std::string* text = value.if_string();
      if (text == nullptr || text->empty()) return false;
      (row.rule == MemberRule::Prompt ? reading.prompt : reading.model) = text;
      return true;
    }
    case MemberRule::Size: {
      const std::string* text = value.if_string();
      if (text == nullptr) return false;
      if (*text == "auto") return true;
      const std::size_t x = text->find('x');
      if (x == std::string::npos) return false;
      const std::string_view whole(*text);
      reading.width = whole.substr(0, x);
      reading.height = whole.substr(x + 1);
      if (!is_side(reading.width) || !is_side(reading.height)) return false;
      reading.parameters[reading.parameter_count++] = {row.name, nullptr};
      return true;
    }
    case MemberRule::OnlyOne: {
      const std::uint64_t* count = value.if_unsigned();
      return count != nullptr && *count == 1;
    }
    case MemberRule::OnlyUrl: {
      const std::string* text = value.if_string();
      return text != nullptr && *text == "url";
    }
    case MemberRule::NotStream: {
      const bool* flag = value.if_bool();
      return flag != nullptr && !*flag;
    }
    case MemberRule::Text:
    case MemberRule::Seed:
    case MemberRule::Flag: {
      const bool fits = row.rule == MemberRule::Text   ? value.is_string()
                        : row.rule == MemberRule::Flag ? value.is_bool()
                                                       : value.is_unsigned() &&
                                                             *value.if_unsigned() <= SEED_MAX;
      if (!fits) return false;
      reading.parameters[reading.parameter_count++] = {row.name, &value};
      return true;
    }
    case MemberRule::Ignored:
      return true;
  }
  return false;
}

void write(const Reading& reading, const std::string& model, ByteVector& out) {
  out.append(R"({"model":)");
  json::write_json_string(model, out);
  out.append(R"(,"input":{"messages":[{"role":"user","content":[{"text":)");
  json::write_json_string(*reading.prompt, out);
  out.append("}]}]}");
  if (reading.parameter_count != 0) {
    out.append(R"(,"parameters":{)");
    for (std::size_t i = 0; i < reading.parameter_count; ++i) {
      const Parameter& parameter = reading.parameters[i];
      if (i != 0) out.push_back(',');
      json::write_json_string(parameter.name, out);
      out.push_back(':');
      if (parameter.value != nullptr) {
        json::write_json_compact(*parameter.value, out);
      } else {
        out.push_back('"');
        out.append(reading.width);
        out.push_back('*');
        out.append(reading.height);
        out.push_back('"');
      }
    }
    out.push_back('}');
  }
  out.push_back('}');
}

// OpenAI's error shape; an empty `param` is null.
ByteVector error_answer(std::string_view message, std::string_view type, std::string_view param) {
  ByteVector out(message.size() + 128);
  out.append(R"({"error":{"message":)");
  json::write_json_string(message, out);
  out.append(R"(,"type":)");
  json::write_json_string(type, out);
  out.append(R"(,"param":)");
  if (param.empty()) {
    out.append("null");
  } else {
    json::write_json_string(param, out);
  }
  out.append(R"(,"code":null}})");
  return out;
}

// Whether the provider's api_key can go into the upstream's Authorization as it is: one or
// more bytes of printable ASCII, no space, no control byte, nothing beyond ASCII, so nothing
// can end the header or be rewritten on the way. Not is_safe_header_token (header_value.h),
// which holds a value an upstream's answer gives to the narrowest shape an id takes and drops
// it when it fails: the key is the operator's own, read once when the route is configured, and
// must reach the upstream that issued it exactly as issued, whatever its length or separators;
// one that cannot is refused with an error (which never shows the key), since sending the
// request without it would only fail upstream.
bool header_safe(std::string_view text) {
  for (char c : text)
    if (c < '!' || c > '~') return false;
  return !text.empty();
}

}  // namespace

std::span<const ImageRequestMember> image_request_members() noexcept {
  return IMAGE_REQUEST_MEMBERS;
}

Result<ByteVector, RequestRefusal> convert_image_request(std::string_view body,
                                                         const protocol::ProviderView& provider) {
  auto document = json::parse_json(body);
  if (!document) {
    std::string message(NOT_JSON);
    message += document.error().display();
    return unexpected(RequestRefusal{std::move(message), {}});
  }
  const json::JsonObject* request = document->if_object();
  if (request == nullptr) return unexpected(RequestRefusal{std::string(NOT_AN_OBJECT), {}});

  Reading reading;
  for (const ImageRequestMember& row : IMAGE_REQUEST_MEMBERS) {
    const json::JsonValue* value = request->find(row.name);
    if (value == nullptr || value->is_null()) continue;
    if (!take(row, *value, reading))
      return unexpected(RequestRefusal{std::string(row.refusal), row.name});
  }
  if (reading.prompt == nullptr)
    return unexpected(RequestRefusal{std::string(NO_PROMPT), "prompt"});

  const std::string* target = provider.target_model_name;
  const std::string* model = target != nullptr && !target->empty() ? target : reading.model;
  if (model == nullptr) return unexpected(RequestRefusal{std::string(NO_MODEL), "model"});

  // The request's texts and some 100 bytes of the platform's frame.
  ByteVector out(model->size() + reading.prompt->size() + 160);
  write(reading, *model, out);
  return out;
}

ByteVector refusal_answer(const RequestRefusal& refusal) {
  return error_answer(refusal.message, "invalid_request_error", refusal.param);
}

ByteVector gateway_error_answer(std::string_view message) {
  return error_answer(message, "server_error", {});
}

Result<std::optional<std::string>, std::string> upstream_authorization(
    const protocol::ProviderView& provider) {
  if (provider.api_key == nullptr) return std::optional<std::string>();
  if (!header_safe(*provider.api_key))
    return unexpected(std::string(
        "the provider's api_key cannot be sent in a header: it must be printable ASCII "
        "without spaces"));
  std::string value = "Bearer ";
  value += *provider.api_key;
  return std::optional<std::string>(std::move(value));
}

Result<RequestConverter, std::string> RequestConverter::read(const Route& route) {
  // A route holds only values that read as a provider.
  auto provider = protocol::ProviderView::read(route.provider().get(),
                                               protocol::ApiKeyInErrors::Redacted);
  if (!provider) return unexpected(std::move(provider.error().message));
  auto authorization = upstream_authorization(*provider);
  if (!authorization) return unexpected(std::move(authorization.error()));
  return RequestConverter(*provider, std::move(*authorization));
}

}  // namespace corvane::host
