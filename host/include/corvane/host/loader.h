// The reference host's side of the boundary: loads a plugin library, calls its operations and
// drives its tasks, owning every handle, descriptor, task and text it receives until it frees
// them, on every path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/json/value.h"
#include "corvane/protocol/abi.h"
#include "corvane/protocol/http_context.h"
#include "corvane/result.h"

namespace corvane::host {

// A descriptor received from `info`; frees what it owns when it goes. Move-only.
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
};

// A task received from `execute`. Released through its table and its storage freed when it
// goes, driven or not. Move-only. The context it was made for must outlive it.
class Task {
 public:
  explicit Task(protocol::TaskHandle handle) noexcept;
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Drives the task once. Succeeded gives Ok; Failed gives the error with its message. A fatal
  // failure (protocol::ContractViolation, or any exception) unwinds out of this call; a Pending
  // result, which a task of this interface may give, is reported as a PluginError with kind
  // `PENDING_KIND` since this host drives only once.
  static constexpr std::uint64_t PENDING_KIND = ~std::uint64_t{0};
  Result<Ok, PluginError> drive(void* waker = nullptr);

  [[nodiscard]] const protocol::TaskHandle& raw() const noexcept { return handle_; }

 private:
  void reset() noexcept;
  protocol::TaskHandle handle_;
};

// A loaded plugin library and the plugin object it made. destroy_plugin is called and the
// library closed when it goes; every Descriptor and Task taken from it must go first (a Task
// calls into the library's table). Move-only.
class Plugin {
 public:
  // Loads the library at `path` with dlopen and resolves create_plugin and destroy_plugin. The
  // error names the path and what went wrong (dlerror's text, or the missing symbol).
  [[nodiscard]] static Result<Plugin, std::string> load(const std::filesystem::path& path);

  Plugin(Plugin&& other) noexcept;
  Plugin& operator=(Plugin&& other) noexcept;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  ~Plugin();

  [[nodiscard]] const protocol::PluginHandle& handle() const noexcept { return handle_; }
  [[nodiscard]] std::string_view name() const noexcept;
  [[nodiscard]] Descriptor info() const;
  // A new task over `context`, which must outlive the task.
  [[nodiscard]] Task execute(protocol::HttpContext& context) const;

  // The entry points as resolved, typed from the boundary header.
  using CreatePlugin = decltype(&create_plugin);
  using DestroyPlugin = decltype(&destroy_plugin);

 private:
  Plugin(void* library, CreatePlugin create, DestroyPlugin destroy) noexcept;
  void close() noexcept;

  void* library_ = nullptr;  // the dlopen handle
  CreatePlugin create_ = nullptr;
  DestroyPlugin destroy_ = nullptr;
  protocol::PluginHandle handle_{};
};

}  // namespace corvane::host
