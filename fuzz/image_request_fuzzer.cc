// Property: any client body, on a provider with or without a target_model_name, is converted or
// refused without a crash, the same way twice. A converted request reads back with our reader as
// exactly the platform's shape: "model" (the provider's target_model_name, else the client's),
// "input" with one user message whose one content item's "text" is the client's prompt, and
// "parameters" only when it holds something, each member of a known name and type (a size
// "<W>*<H>"). A refusal names a member of the mapping or none, has a message, and its answer
// reads back as OpenAI's error shape with that message and param. The first byte picks the
// provider (odd: the one with a target_model_name); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/host/image_request.h"
#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "fuzz_check.h"

namespace {

using corvane::json::JsonValue;
namespace host = corvane::host;

constexpr std::string_view PROVIDERS[] = {
    R"({"name":"p","api_url":"https://models.example.com/gen","weight":1})",
    R"({"name":"p","api_url":"https://models.example.com/gen","weight":1,"target_model_name":"image-gen-plus"})",
};

JsonValue read(std::string_view text) {
  auto value = corvane::json::parse_json(text);
  CORVANE_FUZZ_CHECK(value.has_value(), text);
  return std::move(*value);
}

bool is_size(const JsonValue& value) {
  const std::string* text = value.if_string();
  if (text == nullptr) return false;
  const std::size_t star = text->find('*');
  if (star == std::string::npos || star == 0 || star + 1 == text->size()) return false;
  for (std::size_t i = 0; i < text->size(); ++i)
    if (i != star && ((*text)[i] < '0' || (*text)[i] > '9')) return false;
  return true;
}

bool parameter_fits(std::string_view name, const JsonValue& value) {
  if (name == "size") return is_size(value);
  if (name == "negative_prompt") return value.is_string();
  if (name == "seed") return value.is_unsigned() && *value.if_unsigned() <= 2147483647;
  if (name == "watermark" || name == "prompt_extend") return value.is_bool();
  return false;
}

void check_converted(std::string_view sent, const JsonValue& client, const JsonValue& provider) {
  const JsonValue request = read(sent);
  const corvane::json::JsonObject* members = request.if_object();
  CORVANE_FUZZ_CHECK(members != nullptr, sent);

  const JsonValue& target = provider["target_model_name"];
  const JsonValue& model = target.is_string() ? target : client["model"];
  CORVANE_FUZZ_CHECK(model.is_string() && request["model"] == model, sent);

  const JsonValue& input = request["input"];
  CORVANE_FUZZ_CHECK(input.is_object() && input.if_object()->size() == 1, sent);
  const JsonValue& messages = input["messages"];
  CORVANE_FUZZ_CHECK(messages.is_array() && messages.if_array()->size() == 1, sent);
  const JsonValue& message = messages[std::size_t{0}];
  CORVANE_FUZZ_CHECK(message.is_object() && message.if_object()->size() == 2 &&
                         message["role"] == JsonValue("user"),
                     sent);
  const JsonValue& content = message["content"];
  CORVANE_FUZZ_CHECK(content.is_array() && content.if_array()->size() == 1, sent);
  const JsonValue& item = content[std::size_t{0}];
  CORVANE_FUZZ_CHECK(item.is_object() && item.if_object()->size() == 1, sent);
  const JsonValue& prompt = client["prompt"];
  CORVANE_FUZZ_CHECK(prompt.is_string() && !prompt.if_string()->empty() && item["text"] == prompt,
                     sent);

  const JsonValue* parameters = members->find("parameters");
  CORVANE_FUZZ_CHECK(members->size() == (parameters != nullptr ? 3u : 2u), sent);
  if (parameters == nullptr) return;
  CORVANE_FUZZ_CHECK(parameters->is_object() && !parameters->if_object()->empty(), sent);
  for (const auto& [name, value] : *parameters->if_object()) {
    CORVANE_FUZZ_CHECK(parameter_fits(name, value), sent);
    if (name != "size") CORVANE_FUZZ_CHECK(client[name] == value, sent);
  }
}

void check_refused(const host::RequestRefusal& refusal) {
  CORVANE_FUZZ_CHECK(!refusal.message.empty());
  bool known = refusal.param.empty();
  for (const host::ImageRequestMember& row : host::image_request_members())
    known = known || (row.name == refusal.param && row.rule != host::MemberRule::Ignored);
  CORVANE_FUZZ_CHECK(known, refusal.param);

  const auto answer_bytes = host::refusal_answer(refusal);
  const JsonValue answer = read(answer_bytes.view());
  const JsonValue& error = answer["error"];
  CORVANE_FUZZ_CHECK(answer.if_object() != nullptr && answer.if_object()->size() == 1 &&
                         error.is_object() && error.if_object()->size() == 4,
                     answer_bytes.view());
  CORVANE_FUZZ_CHECK(error["message"] == JsonValue(refusal.message) &&
                         error["type"] == JsonValue("invalid_request_error") &&
                         error["code"].is_null() &&
                         (refusal.param.empty() ? error["param"].is_null()
                                                : error["param"] == JsonValue(refusal.param)),
                     answer_bytes.view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const JsonValue provider_value = read(PROVIDERS[data[0] % 2]);
  auto provider = corvane::protocol::ProviderView::read(provider_value);
  CORVANE_FUZZ_CHECK(provider.has_value());
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto first = host::convert_image_request(body, *provider);
  auto second = host::convert_image_request(body, *provider);
  CORVANE_FUZZ_CHECK(first.has_value() == second.has_value());
  auto client = corvane::json::parse_json(body);
  if (first) {
    CORVANE_FUZZ_CHECK(first->view() == second->view());
    CORVANE_FUZZ_CHECK(client.has_value());
    check_converted(first->view(), *client, provider_value);
  } else {
    CORVANE_FUZZ_CHECK(first.error() == second.error());
    CORVANE_FUZZ_CHECK(client.has_value() == !first.error().message.starts_with(
                                                 "the request body is not valid JSON: "),
                       first.error().message);
    check_refused(first.error());
  }
  return 0;
}
