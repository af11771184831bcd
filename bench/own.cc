// The reader and the plugin, driven as a host drives them.
#include "own.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/path_reader.h"
#include "corvane/json/reader.h"
#include "corvane/json/value.h"

namespace corvane::bench {

bool own_parse(const Body& body) {
  auto document = json::parse_json(body.text());
  return static_cast<bool>(document);
}

bool own_read_image(const Body& body) {
  // Spells output.choices[0].message.content[0].image: in
  // {"output":{"choices":[{"message":{"content":[{"image":"u"}]}}]}} these seven steps lead to
  // "u".
  static constexpr json::PathStep IMAGE_PATH[] = {
      json::PathStep::member("output"),  json::PathStep::member("choices"),
      json::PathStep::first_element(),   json::PathStep::member("message"),
      json::PathStep::member("content"), json::PathStep::first_element(),
      json::PathStep::member("image"),
  };
  auto image = json::read_string_at(std::as_bytes(std::span(body.text())), IMAGE_PATH);
  // A document that is no answer is read whole all the same, and holds no image.
  if (body.image().empty()) return image && !image->found();
  // The order matters: the result is tested before it is dereferenced, and the string must be
  // found before it is compared. Comparing the content makes a reader that stops at some other
  // string fail too.
  return image && image->found() && image->content() == body.image();
}

namespace {

// Ends the process on failure instead of returning an error, so the statics below hold a loaded
// plugin or are never finished.
host::Plugin load_or_exit(const char* path) {
  auto result = host::Plugin::load(path);
  if (!result) {
    std::fprintf(stderr, "corvane_bench: cannot load the plugin: %s\n", result.error().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

// Treats an empty variable like an unset one. The pointer belongs to the environment: don't free
// it.
const char* nonempty_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

const host::Plugin& plugin() {
  // A local static is initialised once even if several threads arrive together, and it stays in
  // place until exit, so benchmarks may keep its address.
  static const host::Plugin loaded = load_or_exit(CORVANE_BENCH_PLUGIN);
  return loaded;
}

const host::Plugin* before_plugin() {
  // The lambda runs on the first call only, so the variable is read once and an absent library is
  // remembered as well.
  static const std::optional<host::Plugin> loaded =
      [](const char* path) -> std::optional<host::Plugin> {
    if (path == nullptr) return std::nullopt;
    return load_or_exit(path);
  }(nonempty_environment("CORVANE_BENCH_BEFORE_PLUGIN"));
  return loaded ? &*loaded : nullptr;
}

std::string before_label() {
  const char* label = nonempty_environment("CORVANE_BENCH_BEFORE_LABEL");
  return label != nullptr ? label : "before";
}

// Builds a new value on each call, so timed code should call it before its loop and pass the
// result on.
protocol::SharedValue provider_value() {
  using json::JsonObject;
  using json::JsonValue;
  std::vector<JsonObject::Member> converter;
  converter.emplace_back("name", JsonValue("Corvane"));
  converter.emplace_back("config", JsonValue(nullptr));
  std::vector<JsonObject::Member> provider;
  provider.emplace_back("name", JsonValue("tovaro-image"));
  provider.emplace_back(
      "api_url",
      JsonValue("https://platform.example.com/api/v1/services/aigc/multimodal-generation/generation"));
  provider.emplace_back("api_key", JsonValue("sk-7f3c2a9b5e1d4c8a9f0b6e2d3c4a5b6c"));
  provider.emplace_back("weight", JsonValue(100));
  provider.emplace_back("target_model_name", JsonValue("image-gen-plus"));
  provider.emplace_back("request_converter", JsonValue(nullptr));
  provider.emplace_back("response_converter",
                        JsonValue(JsonObject::from_members(std::move(converter))));
  return protocol::SharedValue(JsonValue(JsonObject::from_members(std::move(provider))));
}

std::unique_ptr<protocol::HttpContext> make_context(const Body& body) {
  return std::make_unique<protocol::HttpContext>(
      protocol::ByteBuffer::wrap(body.data(), body.size(), nullptr, nullptr), provider_value());
}

std::size_t run_fresh_request(const host::Plugin& loaded, const Body& body,
                              const protocol::SharedValue& provider) {
  // Declared before the task, so that the task, destroyed in reverse order, goes before the
  // context it works on.
  protocol::HttpContext context(
      protocol::ByteBuffer::wrap(body.data(), body.size(), nullptr, nullptr), provider);
  host::Task task = loaded.execute(context);
  if (!task.drive()) return 0;
  // A success without a converted body, or with an empty one, also gives 0, which job_own counts
  // as a failed iteration.
  return context.converted_body ? context.converted_body->size() : 0;
}

bool run_request(const host::Plugin& loaded, protocol::HttpContext& context,
                 std::string* failure) {
  host::Task task = loaded.execute(context);
  auto result = task.drive();
  if (result) return true;
  // Written only on failure; after a success the caller's string keeps its old content.
  if (failure != nullptr) *failure = result.error().message;
  return false;
}

}  // namespace corvane::bench
