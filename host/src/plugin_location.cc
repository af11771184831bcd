// Where a host finds the plugin when it is given none.
#include "corvane/host/plugin_location.h"

#include <dlfcn.h>

#include <system_error>

namespace corvane::host {

// Set by the build: the module's file name.
std::string_view plugin_file_name() noexcept { return CORVANE_DEFAULT_PLUGIN_NAME; }

Result<std::filesystem::path, std::string> find_plugin_near(
    const std::filesystem::path& folder, const std::filesystem::path& installed_folder,
    std::string_view who, std::string_view instead) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path beside = folder / plugin_file_name();
  if (fs::exists(beside, error)) return beside;
  const fs::path installed = (folder / installed_folder / plugin_file_name()).lexically_normal();
  if (fs::exists(installed, error)) return installed;
  return unexpected("no plugin " + std::string(plugin_file_name()) + " beside " +
                    std::string(who) + " in " + folder.string() +
                    ", nor where it is installed, " + installed.parent_path().string() +
                    "; build or install the corvane plugin, or give its path " +
                    std::string(instead));
}

Result<std::filesystem::path, std::string> folder_of_binary(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0')
    return unexpected(std::string("cannot find the file of the loaded binary"));
  std::error_code error;
  const std::filesystem::path file = std::filesystem::canonical(info.dli_fname, error);
  if (error)
    return unexpected("cannot find the file of " + std::string(info.dli_fname) + " (" +
                      error.message() + ")");
  return file.parent_path();
}

}  // namespace corvane::host
