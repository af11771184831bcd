// The library's two exports: the host obtains the plugin object from create_plugin and ends its
// life with destroy_plugin.
#include "corvane/protocol/abi.h"
#include "plugin.h"

// Always the same handle; allocates nothing.
extern "C" corvane::protocol::PluginHandle create_plugin() noexcept {
  return corvane::protocol::PluginHandle{&corvane::plugin::PLUGIN_OBJECT,
                                         &corvane::plugin::PLUGIN_OPERATIONS};
}

// The object is empty and owns nothing, so there is nothing to release; what the plugin handed
// out before belongs to the host and is not touched.
extern "C" void destroy_plugin(corvane::protocol::PluginHandle /*handle*/) noexcept {}
