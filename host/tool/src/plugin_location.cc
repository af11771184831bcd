// Where corvane-host looks for its plugin.
#include "plugin_location.h"

#include <system_error>

#include "corvane/host/plugin_location.h"

namespace corvane::host {
namespace {

// Set by the build from CMake's install folders.
constexpr const char* INSTALLED_PLUGIN_FOLDER = CORVANE_INSTALLED_PLUGIN_DIR;

}  // namespace

std::string installed_plugin_folder_shown() { return std::string(INSTALLED_PLUGIN_FOLDER) + "/"; }

Result<std::filesystem::path, std::string> find_default_plugin() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return unexpected("cannot find the folder of corvane-host (" + error.message() +
                      "); give the plugin with --plugin PATH");
  return find_plugin_near(program.parent_path(), INSTALLED_PLUGIN_FOLDER, "corvane-host",
                          "with --plugin PATH");
}

}  // namespace corvane::host
