// The plugin object's operations: its name, its descriptor and the start of an execution.
#include "plugin.h"

#include <cstdlib>
#include <new>
#include <string_view>

#include "corvane/version.h"
#include "execution_task.h"
#include "owned_text.h"

namespace corvane::plugin {
namespace {

// The name the host registers the plugin under: 7 bytes of constant data, not zero-terminated.
constexpr char PLUGIN_NAME[] = {'C', 'o', 'r', 'v', 'a', 'n', 'e'};
constexpr std::string_view DESCRIPTION = "Tovaro平台模型接口响应适配";

protocol::TextView name(const void* /*object*/) noexcept {
  return protocol::TextView{PLUGIN_NAME, sizeof PLUGIN_NAME};
}

// A new descriptor; its only allocation is the description's buffer. The identifiers are empty
// and the default configuration is null: neither owns storage.
protocol::PluginInfo info(const void* /*object*/) noexcept {
  protocol::PluginInfo descriptor{};
  descriptor.version.major = CORVANE_VERSION_MAJOR;
  descriptor.version.minor = CORVANE_VERSION_MINOR;
  descriptor.version.patch = CORVANE_VERSION_PATCH;
  try {
    descriptor.description = copy_to_owned_text(DESCRIPTION);
  } catch (const std::bad_alloc&) {
    std::abort();  // exhausted memory ends the process; it is never a result
  }
  return descriptor;
}

protocol::TaskHandle execute(const void* object, protocol::HttpContext* context) noexcept {
  return start_task(object, context);
}

}  // namespace

constinit const char PLUGIN_OBJECT = 0;

constinit const protocol::PluginOperations PLUGIN_OPERATIONS{
    .release = nullptr,
    .size = 0,
    .align = 1,
    .name = name,
    .info = info,
    .execute = execute,
};

}  // namespace corvane::plugin
