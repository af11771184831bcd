// The reference host's side of the boundary: loads a plugin library, calls its operations and
// drives its tasks, owning every handle, descriptor, task and text it receives until it frees
// them, on every path.
#pragma once

#include "corvane/standard.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/json/value.h"
#include "corvane/protocol/abi.h"
#include "corvane/protocol/http_context.h"
#include "corvane/result.h"
#include "corvane/version.h"

namespace corvane::host {

// Thrown when a plugin hands back something that breaks the boundary's rules (a task table
// without `drive`, an outcome that no DriveResult has, a message without a buffer). The plugin
// cannot be trusted afterwards; what it handed over is left alone.
class PluginFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A version's three numbers; pre-release and build identifiers never decide whether a host
// understands a plugin.
struct VersionNumber {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

// The version of the headers this host library was built with.
inline constexpr VersionNumber HOST_VERSION{CORVANE_VERSION_MAJOR, CORVANE_VERSION_MINOR,
                                            CORVANE_VERSION_PATCH};

// Whether a host built with the headers of version `host` understands a plugin of version
// `plugin`, i.e. whether both are of the same major version. While the major number is 0 the
// minor number is the one that changes the boundary, so 0.1 and 0.2 are as far apart as 1 and 2
// (the same major and minor numbers, any patch). From 1.0 on the major numbers must be the same
// and the plugin's minor number at least the host's: within a major version the tables only
// grow at their end, so a later plugin has every entry an earlier host reads.
[[nodiscard]] bool understands(VersionNumber host, VersionNumber plugin) noexcept;

// The versions a host of version `host` understands, for a refusal's text: "0.1.x", or
// "1.2.0 and later 1.x".
[[nodiscard]] std::string understood_versions(VersionNumber host);

// A descriptor received from `info`; frees the description and the version's identifiers with
// std::free when it goes. Move-only; a moved-from descriptor is empty.
class Descriptor {
 public:
  explicit Descriptor(protocol::PluginInfo info) noexcept;
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  [[nodiscard]] const protocol::PluginInfo& raw() const noexcept { return info_; }
  // "major.minor.patch", with "-pre_release" and "+build_metadata" when they are not empty.
  [[nodiscard]] std::string version() const;
  [[nodiscard]] std::string_view description() const noexcept;
  [[nodiscard]] const json::JsonValue& default_config() const noexcept;

 private:
  protocol::PluginInfo info_;
};

// The error of a failed execution, copied out of the DriveResult (whose buffer is then freed).
struct PluginError {
  std::uint64_t kind = 0;
  std::string message;

  friend bool operator==(const PluginError&, const PluginError&) = default;
};

// A task received from `execute`. When it goes, driven or not, it calls its table's `release`
// and then frees the storage (which the plugin took from the C library's allocator) with
// std::free; a table that gives size 0 has no storage to free. Move-only. The context it was
// made for must outlive it, and so must the Plugin that made it: the table's code is the
// plugin library's, which stays loaded while the Plugin lives. Holding no reference of its own
// keeps the request path free of a count that every thread would write.
class Task {
 public:
  explicit Task(protocol::TaskHandle handle) noexcept;
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Drives the task. Succeeded gives Ok; Failed gives the error with its message, whose buffer
  // is freed. A fatal failure (protocol::ContractViolation, or any exception) unwinds out of
  // this call. A Pending result, which a task of this interface may give, is reported as a
  // PluginError with kind `PENDING_KIND`, since this host drives only once. The plugin decides
  // whether a task may be driven again; this call passes every drive on.
  static constexpr std::uint64_t PENDING_KIND = ~std::uint64_t{0};
  Result<Ok, PluginError> drive(void* waker = nullptr);

  [[nodiscard]] const protocol::TaskHandle& raw() const noexcept { return handle_; }

  // Throws PluginFault unless `handle` can be driven and freed by this class: a table with a
  // `drive`, an alignment that is a power of two, and a task address when the size is not 0.
  static void check(const protocol::TaskHandle& handle);

 private:
  void reset() noexcept;
  protocol::TaskHandle handle_;
};

// A loaded plugin library and the plugin object it made. When it goes, destroy_plugin is
// called and the library closed (dlclose): every Task taken from it must have gone before, as a
// host releases each task before it destroys the plugin. Descriptors and converted bodies need
// no library. Move-only.
class Plugin {
 public:
  // Loads the library at `path` with dlopen (RTLD_NOW | RTLD_LOCAL), resolves create_plugin and
  // destroy_plugin and calls create_plugin once, then reads the descriptor's version and refuses
  // a plugin that this host does not understand (see `understands`, with HOST_VERSION): such a
  // plugin is destroyed and closed again without any other call. A bare file name means a file
  // in the current directory, not a search of the library path. The error names the path and
  // what went wrong (dlerror's text, the missing symbol, a handle without its operations, or
  // both versions).
  [[nodiscard]] static Result<Plugin, std::string> load(const std::filesystem::path& path);

  Plugin(Plugin&& other) noexcept;
  Plugin& operator=(Plugin&& other) noexcept;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  ~Plugin();

  [[nodiscard]] const protocol::PluginHandle& handle() const noexcept { return handle_; }
  // The plugin's name, in the library's constant data: valid while the library is loaded.
  [[nodiscard]] std::string_view name() const noexcept;
  [[nodiscard]] Descriptor info() const;
  // A new task over `context`; the context and this Plugin must outlive the task. Throws
  // PluginFault when the returned handle fails Task::check.
  [[nodiscard]] Task execute(protocol::HttpContext& context) const;

  // The entry points as resolved, typed from the boundary header.
  using CreatePlugin = decltype(&create_plugin);
  using DestroyPlugin = decltype(&destroy_plugin);

 private:
  struct LibraryCloser {
    void operator()(void* library) const noexcept;
  };
  using Library = std::unique_ptr<void, LibraryCloser>;

  Plugin(Library library, DestroyPlugin destroy, protocol::PluginHandle handle) noexcept;
  void close() noexcept;

  Library library_;  // the dlopen handle, closed after destroy_plugin
  DestroyPlugin destroy_ = nullptr;
  protocol::PluginHandle handle_{};
};

}  // namespace corvane::host
