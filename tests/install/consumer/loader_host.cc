// A small host on the host library (corvane::host): it loads the plugin (the loader refuses one
// of another major version than the installed headers'), and converts one answer by hand
// through the loader and once more through a route.
#include <cstdio>
#include <string>
#include <string_view>

#include "corvane/host/loader.h"
#include "corvane/host/request.h"
#include "corvane/json/reader.h"
#include "corvane/protocol/http_context.h"

#if defined(CORVANE_EXPECT_LATER_STANDARD) && __cplusplus <= 202002L
#error "the host asked for a standard after C++20 and was given C++20 or earlier"
#endif

namespace {

// Loads the plugin from a path, compares its version with the headers' and only then passes it a
// request built from two fixed JSON texts. The provider goes into the context's state and the
// answer into its upstream body; driving the task leaves the converted body in that same context,
// where its ending is checked. Whichever step fails first ends the program with status 1.
constexpr std::string_view PROVIDER =
    R"({"name":"tovaro","api_url":"https://models.example.com/api/v1/services/aigc/multimodal-generation/generation","weight":1})";
constexpr std::string_view BODY =
    R"({"output":{"choices":[{"message":{"content":[{"image":"https://img.example.com/b.png"}]}}]}})";

int fail(const std::string& what) {
  std::fprintf(stderr, "loader host: FAILED: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : CORVANE_PLUGIN_PATH;
  auto plugin = corvane::host::Plugin::load(path);
  if (!plugin) return fail(plugin.error());

  corvane::protocol::HttpContext context;
  auto provider = corvane::json::parse_json(PROVIDER);
  if (!provider) return fail("the provider text does not parse");
  context.state.insert(std::string(corvane::protocol::PROVIDER_STATE_KEY), std::move(*provider));
  context.upstream_body = corvane::protocol::ByteBuffer(std::string(BODY));
  {
    corvane::host::Task task = plugin->execute(context);
    auto result = task.drive();
    if (!result) return fail("the request failed: " + result.error().message);
  }
  const std::string_view converted =
      context.converted_body ? context.converted_body->view() : std::string_view();
  if (!converted.ends_with(R"(,"data":[{"url":"https://img.example.com/b.png"}]})"))
    return fail("the converted body is " + std::string(converted));

  // The same request through the host library's one request path, on a route read once.
  auto route = corvane::host::Route::read(PROVIDER);
  if (!route) return fail("the route is refused: " + route.error());
  corvane::host::RequestResult result =
      route->run(*plugin, BODY, corvane::host::OnExhaustedMemory::FatalOutcome);
  if (result.outcome != corvane::host::RequestOutcome::Converted ||
      !result.converted_body->view().ends_with(R"(,"data":[{"url":"https://img.example.com/b.png"}]})"))
    return fail("the route's request did not convert: " + result.message);
  auto refused = corvane::host::Route::read("null");
  if (refused || refused.error() != "provider is not found")
    return fail("a null provider is not refused with the plugin's text");
  std::puts("loader host: all checks passed");
  return 0;
}
