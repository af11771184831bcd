// A small host that uses only the installed protocol layer and the boundary's tables: it loads
// the plugin with dlopen, drives a real request, catches the plugin's fatal failure by the
// protocol layer's exception type, and frees every task and text as the tables say.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corvane/json/reader.h"
#include "corvane/protocol/abi.h"
#include "corvane/protocol/contract_violation.h"
#include "corvane/protocol/http_context.h"
#include "corvane/version.h"

#if defined(CORVANE_EXPECT_LATER_STANDARD) && __cplusplus <= 202002L
#error "the host asked for a standard after C++20 and was given C++20 or earlier"
#endif

namespace protocol = corvane::protocol;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++failures;
  }
}

void free_task(const protocol::TaskHandle& handle) {
  handle.operations->release(handle.task);
  std::free(handle.task);
}

constexpr std::string_view PROVIDER =
    R"({"name":"tovaro","api_url":"https://models.example.com/api/v1/services/aigc/multimodal-generation/generation","weight":1})";
constexpr std::string_view BODY =
    R"({"output":{"choices":[{"message":{"content":[{"image":"https://img.example.com/a.png?sig=x"}]}}]}})";

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : CORVANE_PLUGIN_PATH;
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "consumer: cannot load %s: %s\n", path, dlerror());
    return 2;
  }
  auto create = reinterpret_cast<decltype(&create_plugin)>(dlsym(library, "create_plugin"));
  auto destroy = reinterpret_cast<decltype(&destroy_plugin)>(dlsym(library, "destroy_plugin"));
  if (create == nullptr || destroy == nullptr) {
    std::fprintf(stderr, "consumer: %s lacks an entry point\n", path);
    dlclose(library);
    return 2;
  }

  const protocol::PluginHandle plugin = create();
  const protocol::PluginOperations& ops = *plugin.operations;
  check(ops.release == nullptr && ops.size == 0 && ops.align == 1, "the plugin table's header");
  check(ops.name(plugin.object).view() == "Corvane", "the plugin's name");

  protocol::PluginInfo info = ops.info(plugin.object);
  // The first thing a host checks: a plugin of the installed headers' major and minor version.
  check(info.version.major == CORVANE_VERSION_MAJOR && info.version.minor == CORVANE_VERSION_MINOR,
        "the descriptor's version is the headers' version");
  check(info.version.major == 0 && info.version.minor == 1 && info.version.patch == 0,
        "the descriptor's version is 0.1.0");
  check(info.default_config.is_null(), "the default configuration is null");
  protocol::release_plugin_info(info);

  {
    protocol::HttpContext context;
    auto provider = corvane::json::parse_json(PROVIDER);
    check(provider.has_value(), "the provider text parses");
    if (provider) context.state.insert(std::string(protocol::PROVIDER_STATE_KEY), std::move(*provider));
    context.upstream_body = protocol::ByteBuffer(std::string(BODY));

    const protocol::TaskHandle task = ops.execute(plugin.object, &context);
    check(task.operations->size == 24 && task.operations->align == 8, "the task table's header");
    protocol::DriveResult result = task.operations->drive(task.task, nullptr);
    check(result.outcome == protocol::DriveOutcome::Succeeded, "the request succeeds");
    if (result.outcome == protocol::DriveOutcome::Failed) {
      std::fprintf(stderr, "consumer: message: %.*s\n", static_cast<int>(result.message.length),
                   result.message.data);
      protocol::free_owned_text(result.message);
    }
    const std::string_view converted =
        context.converted_body ? context.converted_body->view() : std::string_view();
    check(converted.starts_with(R"({"created":)") &&
              converted.ends_with(R"(,"data":[{"url":"https://img.example.com/a.png?sig=x"}]})"),
          "the converted body");

    bool caught = false;
    try {
      (void)task.operations->drive(task.task, nullptr);
    } catch (const protocol::ContractViolation& violation) {
      caught = std::strlen(violation.what()) > 0;
    }
    check(caught, "a second drive throws ContractViolation across the boundary");
    free_task(task);

    // The converted body was made by the plugin; its rule needs no code of the plugin's, so it
    // may be released after the library is closed.
    destroy(plugin);
    dlclose(library);
  }

  if (failures == 0) std::puts("consumer: all checks passed");
  return failures == 0 ? 0 : 1;
}
