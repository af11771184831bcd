// Where a host finds the plugin when it is given none: the plugin built beside it (a build tree
// puts every binary in one folder), then the plugin where the install put it, relative to the
// host's own folder. corvane-host looks from its program's folder, the C API's library from its
// own.
#pragma once

#include "corvane/standard.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/result.h"

namespace corvane::host {

// The plugin module's file name: "libcorvane.so".
[[nodiscard]] std::string_view plugin_file_name() noexcept;

// `folder`/libcorvane.so when that exists, else `folder`/`installed_folder`/libcorvane.so when
// that does (`installed_folder` may be absolute). The error names both places, calls the looking
// binary `who` and ends with how to name the plugin instead (`instead`).
[[nodiscard]] Result<std::filesystem::path, std::string> find_plugin_near(
    const std::filesystem::path& folder, const std::filesystem::path& installed_folder,
    std::string_view who, std::string_view instead);

// The folder of the loaded binary (program or shared library) whose code holds `address`.
[[nodiscard]] Result<std::filesystem::path, std::string> folder_of_binary(const void* address);

}  // namespace corvane::host
