// Plugins that break the boundary, for the loader's failures: CORVANE_BROKEN_no_destroy exports
// create_plugin alone; CORVANE_BROKEN_no_operations hands out a handle without a table.
#include "corvane/protocol/abi.h"

extern "C" corvane::protocol::PluginHandle create_plugin() noexcept {
  static const char object = 0;
  return corvane::protocol::PluginHandle{&object, nullptr};
}

#ifdef CORVANE_BROKEN_no_operations
extern "C" void destroy_plugin(corvane::protocol::PluginHandle /*handle*/) noexcept {}
#endif
