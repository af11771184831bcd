// Where corvane-host looks for its plugin when no --plugin is given: beside the program, as in
// the build tree, then where the install put the plugin, relative to the program's folder.
#pragma once

#include <filesystem>
#include <string>

#include "corvane/result.h"

namespace corvane::host {

// The installed plugin's folder as this build placed it, relative to the folder that holds
// corvane-host (absolute when the install's library folder was given as an absolute path),
// with a final '/': "../lib/corvane/", "../lib64/corvane/", "../lib/x86_64-linux-gnu/corvane/".
[[nodiscard]] std::string installed_plugin_folder_shown();

// The first of the two places that holds the plugin. The error names both places and says
// how to give the plugin instead.
[[nodiscard]] Result<std::filesystem::path, std::string> find_default_plugin();

}  // namespace corvane::host
