// The plugin object and its constant operation table, which create_plugin hands to the host.
#pragma once

#include "corvane/protocol/abi.h"

namespace corvane::plugin {

// The empty plugin object's address: a placeholder in the library's constant data that no
// operation dereferences.
extern const char PLUGIN_OBJECT;

// {release null, size 0, alignment 1, name, info, execute}.
extern const protocol::PluginOperations PLUGIN_OPERATIONS;

}  // namespace corvane::plugin
