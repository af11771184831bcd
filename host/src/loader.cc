// The reference host's loader: dlopen, the two entry points, and owners for every descriptor,
// task and text that a plugin hands over.
#include "corvane/host/loader.h"

#include <dlfcn.h>

#include <bit>
#include <cstdlib>
#include <utility>

namespace corvane::host {
namespace {

// Lets a unique_ptr own the text buffer that a plugin hands over, which came from the C library's
// allocator and so must go back through free rather than delete.
struct FreeDeleter {
  void operator()(char* data) const noexcept { std::free(data); }
};

std::string dl_error_text() {
  // dlerror returns the latest error once and then clears it, so a second call for the same
  // failure would get null and fall back to the fixed text.
  const char* text = dlerror();
  return text != nullptr ? text : "no reason given";
}

protocol::PluginInfo empty_info() noexcept { return protocol::PluginInfo{}; }

}  // namespace

// Versions

bool understands(VersionNumber host, VersionNumber plugin) noexcept {
  // A different major version is refused both ways. The patch number is never compared.
  if (plugin.major != host.major) return false;
  // Under major 0 a minor step may break the boundary, so it must match exactly: host 0.3 takes
  // plugin 0.3.9 but not 0.2.0 or 0.4.0.
  if (host.major == 0) return plugin.minor == host.minor;
  // From major 1 on, a newer minor is accepted: host 1.2 takes plugin 1.2.0 and 1.5.1, but not
  // 1.1.4.
  return plugin.minor >= host.minor;
}

// Puts the rule of understands into words for the load error, so the two must change together:
// host 0.3 gives "0.3.x", host 1.2 gives "1.2.0 and later 1.x".
std::string understood_versions(VersionNumber host) {
  const std::string major = std::to_string(host.major);
  if (host.major == 0) return major + '.' + std::to_string(host.minor) + ".x";
  return major + '.' + std::to_string(host.minor) + ".0 and later " + major + ".x";
}

// Descriptor

Descriptor::Descriptor(protocol::PluginInfo info) noexcept : info_(std::move(info)) {}

// The source is left with an empty info, so its destructor does not release the plugin's buffers a
// second time.
Descriptor::Descriptor(Descriptor&& other) noexcept
    : info_(std::exchange(other.info_, empty_info())) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    // The old info is released before it is overwritten, since nothing else refers to it; the
    // self-assignment test above keeps that from destroying the value being moved.
    protocol::release_plugin_info(info_);
    info_ = std::exchange(other.info_, empty_info());
  }
  return *this;
}

Descriptor::~Descriptor() { protocol::release_plugin_info(info_); }

// Writes the semantic version form, leaving out empty parts: 1.2.3 with pre-release "rc.1" and
// build "7" gives "1.2.3-rc.1+7".
std::string Descriptor::version() const {
  const protocol::SemanticVersion& v = info_.version;
  std::string text = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' +
                     std::to_string(v.patch);
  if (v.pre_release.length != 0) text.append("-").append(v.pre_release.view());
  if (v.build_metadata.length != 0) text.append("+").append(v.build_metadata.view());
  return text;
}

// The view points into the info this object holds, so it must not be used after the Descriptor is
// gone.
std::string_view Descriptor::description() const noexcept { return info_.description.view(); }

const json::JsonValue& Descriptor::default_config() const noexcept {
  return info_.default_config;
}

// Task

Task::Task(protocol::TaskHandle handle) noexcept : handle_(handle) {}

Task::Task(Task&& other) noexcept
    : handle_(std::exchange(other.handle_, protocol::TaskHandle{})) {}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // Releases the task held so far; without this its storage would be lost when handle_ is
    // overwritten.
    reset();
    handle_ = std::exchange(other.handle_, protocol::TaskHandle{});
  }
  return *this;
}

Task::~Task() { reset(); }

// Rejects a malformed handle by throwing PluginFault. Plugin::execute runs it before it builds a
// Task, which is why drive tests only for a moved-from task and calls the drive entry without a
// null test.
void Task::check(const protocol::TaskHandle& handle) {
  const protocol::TaskOperations* operations = handle.operations;
  if (operations == nullptr) throw PluginFault("the plugin returned a task without its table");
  if (operations->drive == nullptr) throw PluginFault("the plugin's task table has no drive");
  // An alignment of 0 fails here too, because it has no bit set.
  if (!std::has_single_bit(operations->align))
    throw PluginFault("the plugin's task table gives an alignment that is not a power of two: " +
                      std::to_string(operations->align));
  // A null task pointer is allowed only for a task of size 0, which has no storage to point to.
  if (operations->size != 0 && handle.task == nullptr)
    throw PluginFault("the plugin returned a task without storage");
}

void Task::reset() noexcept {
  // The handle is emptied first, so a second reset, or the destructor after a move, finds no table
  // and does nothing.
  protocol::TaskHandle handle = std::exchange(handle_, protocol::TaskHandle{});
  if (handle.operations != nullptr) {
    // The plugin's own cleanup must run while the storage still exists, hence before free. The
    // entry is optional: a null release means there is nothing to run.
    if (handle.operations->release != nullptr) handle.operations->release(handle.task);
    // The plugin took the storage from the C library's allocator, which frees any size and
    // alignment it gave; a size of 0 means the task occupies no storage of its own.
    if (handle.operations->size != 0) std::free(handle.task);
  }
}

// Runs the task one step. A plugin's own error and an unfinished task come back as a PluginError,
// the latter marked with PENDING_KIND, while a result that breaks the boundary's rules throws
// PluginFault.
Result<Ok, PluginError> Task::drive(void* waker) {
  if (handle_.operations == nullptr) throw std::logic_error("drive of a task that was moved from");
  protocol::DriveResult result = handle_.operations->drive(handle_.task, waker);
  switch (result.outcome) {
    case protocol::DriveOutcome::Succeeded:
      return Ok{};
    case protocol::DriveOutcome::Failed: {
      // Ownership is taken before the checks below, so the buffer is freed when they throw as well
      // as after the text has been copied into the error.
      std::unique_ptr<char, FreeDeleter> owned(result.message.data);
      if (result.message.data == nullptr && result.message.length != 0)
        throw PluginFault("the plugin's failure message has a length but no buffer");
      if (result.message.capacity < result.message.length)
        throw PluginFault("the plugin's failure message is longer than its buffer");
      return unexpected(PluginError{result.kind, std::string(result.message.view())});
    }
    case protocol::DriveOutcome::Pending:
      return unexpected(PluginError{PENDING_KIND, "the task has not finished"});
  }
  // Reached when the plugin returns a number that is none of the enumerators, which the switch
  // cannot rule out for a value from across the boundary.
  throw PluginFault("the plugin's drive returned an unknown outcome " +
                    std::to_string(static_cast<std::uint64_t>(result.outcome)));
}

// Plugin

void Plugin::LibraryCloser::operator()(void* library) const noexcept { dlclose(library); }

Result<Plugin, std::string> Plugin::load(const std::filesystem::path& path) {
  // dlopen searches the library path for a name without a slash; a path names a file.
  std::filesystem::path file = path;
  // A bare "plugin.so" becomes "./plugin.so", so dlopen opens that file and does not search.
  // Messages keep the path as the caller gave it.
  if (!file.has_parent_path() && !file.empty()) file = std::filesystem::path(".") / file;
  const std::string shown = path.string();
  // dlopen takes an empty name for the program itself.
  if (file.empty()) return unexpected(std::string("cannot load plugin: the path is empty"));

  // Drops any error left from earlier calls, so the text reported below belongs to this load.
  dlerror();
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a request; RTLD_LOCAL
  // keeps the plugin's symbols from resolving those of libraries loaded later.
  Library library(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (library == nullptr) return unexpected("cannot load plugin " + shown + ": " + dl_error_text());

  void* create = dlsym(library.get(), "create_plugin");
  if (create == nullptr)
    return unexpected("plugin " + shown + " does not export create_plugin: " + dl_error_text());
  void* destroy = dlsym(library.get(), "destroy_plugin");
  if (destroy == nullptr)
    return unexpected("plugin " + shown + " does not export destroy_plugin: " + dl_error_text());
  auto create_fn = std::bit_cast<CreatePlugin>(create);
  auto destroy_fn = std::bit_cast<DestroyPlugin>(destroy);

  protocol::PluginHandle handle = create_fn();
  const protocol::PluginOperations* operations = handle.operations;
  // name, info and execute are called later without a null test, so a handle that lacks one of
  // them must not become a Plugin.
  if (operations == nullptr || operations->name == nullptr || operations->info == nullptr ||
      operations->execute == nullptr) {
    // No Plugin owns the handle yet, so it is destroyed by hand, while the library is still open.
    destroy_fn(handle);
    return unexpected("plugin " + shown + " returned a handle without its operations");
  }
  // From here the Plugin owns both library and handle, and a refusal below destroys them by
  // leaving the scope.
  Plugin plugin(std::move(library), destroy_fn, handle);
  // The descriptor's leading version is where it is in every version of the boundary, so it can
  // be read before the plugin is known to be one this host understands.
  const Descriptor descriptor = plugin.info();
  const protocol::SemanticVersion& version = descriptor.raw().version;
  if (!understands(HOST_VERSION, {version.major, version.minor, version.patch})) {
    return unexpected("cannot load plugin " + shown + ": it is of version " +
                      descriptor.version() + ", and this host (" CORVANE_VERSION_STRING
                      ") understands " + understood_versions(HOST_VERSION) + " only");
  }
  return plugin;
}

Plugin::Plugin(Library library, DestroyPlugin destroy, protocol::PluginHandle handle) noexcept
    : library_(std::move(library)), destroy_(destroy), handle_(handle) {}

Plugin::Plugin(Plugin&& other) noexcept
    : library_(std::move(other.library_)),
      destroy_(std::exchange(other.destroy_, nullptr)),
      handle_(std::exchange(other.handle_, protocol::PluginHandle{})) {}

Plugin& Plugin::operator=(Plugin&& other) noexcept {
  if (this != &other) {
    // The old plugin is shut down completely before its members are replaced; replacing library_
    // first would unload the code that destroy_ points to.
    close();
    library_ = std::move(other.library_);
    destroy_ = std::exchange(other.destroy_, nullptr);
    handle_ = std::exchange(other.handle_, protocol::PluginHandle{});
  }
  return *this;
}

Plugin::~Plugin() { close(); }

void Plugin::close() noexcept {
  // destroy_ lives in the library, so it must run before library_ is reset. It is null after a
  // move or an earlier close, which makes a repeated call harmless.
  if (destroy_ != nullptr) std::exchange(destroy_, nullptr)(handle_);
  handle_ = protocol::PluginHandle{};
  library_.reset();
}

std::string_view Plugin::name() const noexcept {
  return handle_.operations->name(handle_.object).view();
}

// The Descriptor returned owns what the plugin handed over. Let it go before the Plugin, as load
// does by declaring it later.
Descriptor Plugin::info() const { return Descriptor(handle_.operations->info(handle_.object)); }

Task Plugin::execute(protocol::HttpContext& context) const {
  // The plugin receives the address of the caller's context, not a copy.
  protocol::TaskHandle handle = handle_.operations->execute(handle_.object, &context);
  Task::check(handle);
  return Task(handle);
}

}  // namespace corvane::host
