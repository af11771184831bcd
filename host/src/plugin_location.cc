// Where corvane-host looks for its plugin.
#include "plugin_location.h"

#include <system_error>

namespace corvane::host {
namespace {

// Set by the build: the module's file name and CMake's install folders.
constexpr const char* PLUGIN_FILE_NAME = CORVANE_DEFAULT_PLUGIN_NAME;
// This path may be relative, such as "../lib/corvane/", or absolute, and `find_default_plugin`
// handles both.
constexpr const char* INSTALLED_PLUGIN_FOLDER = CORVANE_INSTALLED_PLUGIN_DIR;

}  // namespace

std::string installed_plugin_folder_shown() { return std::string(INSTALLED_PLUGIN_FOLDER) + "/"; }

Result<std::filesystem::path, std::string> find_default_plugin() {
  namespace fs = std::filesystem;
  std::error_code error;
  // The link names the running executable, so the search does not depend on the working directory
  // or on how the program was called.
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error)
    return unexpected("cannot find the folder of corvane-host (" + error.message() +
                      "); give the plugin with --plugin PATH");
  const fs::path folder = program.parent_path();
  const fs::path beside = folder / PLUGIN_FILE_NAME;
  // Given an error code, `exists` returns false instead of throwing, so a place that cannot be
  // examined counts as empty and the search goes on.
  if (fs::exists(beside, error)) return beside;
  // Joining an absolute install folder discards `folder`. A relative one is folded as text:
  // /usr/bin with ../lib/corvane/ becomes /usr/lib/corvane.
  const fs::path installed = (folder / INSTALLED_PLUGIN_FOLDER / PLUGIN_FILE_NAME).lexically_normal();
  if (fs::exists(installed, error)) return installed;
  return unexpected("no plugin " + std::string(PLUGIN_FILE_NAME) + " beside corvane-host in " +
                    folder.string() + ", nor where it is installed, " +
                    installed.parent_path().string() +
                    "; build or install the corvane plugin, or give its path with --plugin PATH");
}

}  // namespace corvane::host
