// The boundary between a gateway host and the plugin: every record, operation table and entry
// point that crosses it, with its layout pinned by the compiler. Addresses and words are 64 bits.
#pragma once

#include "corvane/standard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

// The host shares C++ classes with the plugin (JsonValue, HttpContext, ContractViolation), so
// it must build them as the plugin does: with exceptions, with libstdc++'s release containers
// and with its C++11 string ABI. These name the usual ways a host differs, before the layout
// checks below would fail without saying why.
#if !defined(__cpp_exceptions)
static_assert(false,
              "corvane: the boundary reports breaches of the host's contract as C++ exceptions "
              "(ContractViolation), so its headers need exceptions: build the host without "
              "-fno-exceptions");
#endif
#if defined(_GLIBCXX_DEBUG)
static_assert(false,
              "corvane: this host is built with _GLIBCXX_DEBUG, whose containers are laid out "
              "otherwise than the plugin's (JsonValue, HttpContext); build it without "
              "_GLIBCXX_DEBUG (_GLIBCXX_ASSERTIONS keeps the checks and the layout)");
#endif
#if defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI
static_assert(false,
              "corvane: this host is built with libstdc++'s old string ABI "
              "(_GLIBCXX_USE_CXX11_ABI=0), whose std::string differs from the plugin's; build it "
              "with _GLIBCXX_USE_CXX11_ABI=1, the default");
#endif

#include "corvane/json/value.h"
#include "corvane/protocol/http_context.h"

#define CORVANE_EXPORT __attribute__((visibility("default")))

namespace corvane::protocol {

// What the layout checks of the plain records say: they hold wherever addresses and words are
// 64 bits.
#define CORVANE_ABI_LAYOUT_HINT \
  "the boundary is laid out for LP64 Linux (x86-64 or AArch64)"

static_assert(sizeof(void*) == 8 && sizeof(std::uint64_t) == 8,
              "corvane: the boundary is laid out for 64-bit addresses: " CORVANE_ABI_LAYOUT_HINT);

// Text that stays owned by the side that gave it. Two words: address, length in bytes.
// Not zero-terminated.
struct TextView {
  const char* data;
  std::uint64_t length;

  [[nodiscard]] std::string_view view() const noexcept { return {data, length}; }
};
static_assert(std::is_standard_layout_v<TextView> && std::is_trivially_copyable_v<TextView>,
              "corvane: TextView must be a plain record");
static_assert(sizeof(TextView) == 16 && alignof(TextView) == 8 && offsetof(TextView, data) == 0 &&
                  offsetof(TextView, length) == 8,
              "corvane: TextView is not two words, address then length: " CORVANE_ABI_LAYOUT_HINT);

// UTF-8 text handed to the receiver, which frees `data` with std::free. Three words, in this
// order. An empty text may have a null `data` and capacity 0.
struct OwnedText {
  std::uint64_t capacity;  // never less than length
  char* data;
  std::uint64_t length;

  [[nodiscard]] std::string_view view() const noexcept { return {data, length}; }
};
static_assert(std::is_standard_layout_v<OwnedText> && std::is_trivially_copyable_v<OwnedText>,
              "corvane: OwnedText must be a plain record");
static_assert(sizeof(OwnedText) == 24 && alignof(OwnedText) == 8 &&
                  offsetof(OwnedText, capacity) == 0 && offsetof(OwnedText, data) == 8 &&
                  offsetof(OwnedText, length) == 16,
              "corvane: OwnedText is not three words, capacity, address, length: " CORVANE_ABI_LAYOUT_HINT);

// Frees an OwnedText's buffer and leaves it empty.
inline void free_owned_text(OwnedText& text) noexcept {
  std::free(text.data);
  text = OwnedText{0, nullptr, 0};
}

// A version in the sense of Semantic Versioning. The identifiers are owned by the record's
// receiver; empty ones own no storage.
struct SemanticVersion {
  std::uint64_t major;
  std::uint64_t minor;
  std::uint64_t patch;
  OwnedText pre_release;
  OwnedText build_metadata;
};
static_assert(std::is_standard_layout_v<SemanticVersion> && sizeof(SemanticVersion) == 72 &&
                  alignof(SemanticVersion) == 8 && offsetof(SemanticVersion, major) == 0 &&
                  offsetof(SemanticVersion, minor) == 8 && offsetof(SemanticVersion, patch) == 16 &&
                  offsetof(SemanticVersion, pre_release) == 24 &&
                  offsetof(SemanticVersion, build_metadata) == 48,
              "corvane: SemanticVersion is not the boundary's 72 bytes: " CORVANE_ABI_LAYOUT_HINT);

// The plugin's descriptor, built anew by each `info` call and owned by the caller, who frees
// the description and the version's identifiers (release_plugin_info).
struct PluginInfo {
  SemanticVersion version;
  OwnedText description;
  json::JsonValue default_config;
};
// JsonValue is a C++ class, so PluginInfo is not standard-layout; both sides build it from
// this header with the same C++ runtime, and the offsets below hold on every compiler we build
// with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(json::JsonValue) == 40 && alignof(json::JsonValue) == 8,
              "corvane: JsonValue is not the 40 bytes (alignment 8) the plugin builds it with: build "
              "the host with the plugin's C++ library, libstdc++ with its default string ABI and "
              "release containers (no _GLIBCXX_DEBUG, no _GLIBCXX_USE_CXX11_ABI=0)");
static_assert(sizeof(PluginInfo) == 136 && alignof(PluginInfo) == 8 &&
                  offsetof(PluginInfo, version) == 0 && offsetof(PluginInfo, description) == 72 &&
                  offsetof(PluginInfo, default_config) == 96,
              "corvane: PluginInfo is not the boundary's 136 bytes (version, description, "
              "default configuration at 0, 72, 96): build the host with the plugin's C++ library, "
              "libstdc++ with its default string ABI and release containers");
// The context crosses by address: host and plugin read its members at the same offsets.
static_assert(sizeof(ByteBuffer) == 24 && alignof(ByteBuffer) == 8,
              "corvane: ByteBuffer is not the boundary's 24 bytes (alignment 8): build the host "
              "with the plugin's headers and C++ library");
static_assert(sizeof(HttpContext) == 832 && alignof(HttpContext) == 8 &&
                  offsetof(HttpContext, upstream_body) == 0 &&
                  offsetof(HttpContext, converted_body) == 32 && offsetof(HttpContext, state) == 64,
              "corvane: HttpContext is not the boundary's 832 bytes (upstream body, converted "
              "body, state at 0, 32, 64): build the host with the plugin's headers and C++ "
              "library, libstdc++ with its default string ABI and release containers");
#pragma GCC diagnostic pop

// Frees what a PluginInfo owns.
inline void release_plugin_info(PluginInfo& info) noexcept {
  free_owned_text(info.description);
  free_owned_text(info.version.pre_release);
  free_owned_text(info.version.build_metadata);
  info.default_config = json::JsonValue();
}

// The execution task's status.
enum class TaskStatus : std::uint8_t { Unstarted = 0, Finished = 1, Abandoned = 2 };

// One per `execute` call: 24 bytes with alignment 8 from the C library's allocator. Owns
// nothing: both references are borrowed; the context is lent for the task's whole life.
struct ExecutionTask {
  const void* plugin;     // the object word `execute` received; never read
  HttpContext* context;   // the request's context
  TaskStatus status;
};
static_assert(std::is_standard_layout_v<ExecutionTask> && sizeof(ExecutionTask) == 24 &&
                  alignof(ExecutionTask) == 8 && offsetof(ExecutionTask, plugin) == 0 &&
                  offsetof(ExecutionTask, context) == 8 && offsetof(ExecutionTask, status) == 16,
              "corvane: ExecutionTask is not the boundary's 24 bytes: " CORVANE_ABI_LAYOUT_HINT);

// What a drive reports.
enum class DriveOutcome : std::uint64_t {
  Succeeded = 0,
  Failed = 1,
  Pending = 2,  // the host's: a task that has not finished yet; this plugin never reports it
};

// What `drive` returns, by value. On Succeeded, `kind` is 0 and `message` owns nothing and is
// not read; on Failed, `message` is a non-empty UTF-8 text that the host now owns and frees.
struct DriveResult {
  DriveOutcome outcome;
  std::uint64_t kind;
  OwnedText message;
};
static_assert(std::is_standard_layout_v<DriveResult> && std::is_trivially_copyable_v<DriveResult> &&
                  sizeof(DriveResult) == 40 && alignof(DriveResult) == 8 &&
                  offsetof(DriveResult, outcome) == 0 && offsetof(DriveResult, kind) == 8 &&
                  offsetof(DriveResult, message) == 16,
              "corvane: DriveResult is not the boundary's 40 bytes: " CORVANE_ABI_LAYOUT_HINT);

// The constant table of a task's operations. Read by position: it only grows at the end.
struct TaskOperations {
  void (*release)(void* task) noexcept;  // does nothing; then the host frees the storage
  std::uint64_t size;                    // 24
  std::uint64_t align;                   // 8
  // Runs the task to its end on the calling thread and returns its final result. Driving a task
  // again, or a breach of the contract inside, throws ContractViolation out to the host.
  // `waker` is the host's wake-up handle; this task never waits and ignores it.
  DriveResult (*drive)(void* task, void* waker);
};
static_assert(std::is_standard_layout_v<TaskOperations> && sizeof(TaskOperations) == 32 &&
                  alignof(TaskOperations) == 8 && offsetof(TaskOperations, release) == 0 &&
                  offsetof(TaskOperations, size) == 8 && offsetof(TaskOperations, align) == 16 &&
                  offsetof(TaskOperations, drive) == 24,
              "corvane: TaskOperations is not the boundary's four words: " CORVANE_ABI_LAYOUT_HINT);

// A task and its table, owned by the host from `execute` on.
struct TaskHandle {
  void* task;
  const TaskOperations* operations;
};
static_assert(std::is_standard_layout_v<TaskHandle> && std::is_trivially_copyable_v<TaskHandle> &&
                  sizeof(TaskHandle) == 16 && alignof(TaskHandle) == 8 &&
                  offsetof(TaskHandle, task) == 0 && offsetof(TaskHandle, operations) == 8,
              "corvane: TaskHandle is not two words, task then table: " CORVANE_ABI_LAYOUT_HINT);

// The constant table of the plugin object's operations. Read by position: it only grows at the
// end. The object is empty: no release, size 0, alignment 1.
struct PluginOperations {
  void (*release)(void* object) noexcept;  // null: the object holds nothing
  std::uint64_t size;                      // 0
  std::uint64_t align;                     // 1
  // The name to register the plugin under; constant data of the library, not zero-terminated.
  TextView (*name)(const void* object) noexcept;
  // A new descriptor, owned by the caller.
  PluginInfo (*info)(const void* object) noexcept;
  // A new task over `context`, owned by the caller; checks nothing, so every failure of the
  // execution shows when the task is driven.
  TaskHandle (*execute)(const void* object, HttpContext* context) noexcept;
};
static_assert(std::is_standard_layout_v<PluginOperations> && sizeof(PluginOperations) == 48 &&
                  alignof(PluginOperations) == 8 && offsetof(PluginOperations, release) == 0 &&
                  offsetof(PluginOperations, size) == 8 && offsetof(PluginOperations, align) == 16 &&
                  offsetof(PluginOperations, name) == 24 && offsetof(PluginOperations, info) == 32 &&
                  offsetof(PluginOperations, execute) == 40,
              "corvane: PluginOperations is not the boundary's six words: " CORVANE_ABI_LAYOUT_HINT);

// The plugin object and its table. The object's address is a non-null placeholder that no
// operation dereferences; it is passed as the first argument of every operation.
struct PluginHandle {
  const void* object;
  const PluginOperations* operations;
};
static_assert(std::is_standard_layout_v<PluginHandle> &&
                  std::is_trivially_copyable_v<PluginHandle> && sizeof(PluginHandle) == 16 &&
                  alignof(PluginHandle) == 8 && offsetof(PluginHandle, object) == 0 &&
                  offsetof(PluginHandle, operations) == 8,
              "corvane: PluginHandle is not two words, object then table: " CORVANE_ABI_LAYOUT_HINT);

}  // namespace corvane::protocol

// The library's two exports. Every call of create_plugin returns the same handle; it allocates
// nothing. destroy_plugin frees nothing and touches nothing handed out before.
extern "C" CORVANE_EXPORT corvane::protocol::PluginHandle create_plugin() noexcept;
extern "C" CORVANE_EXPORT void destroy_plugin(corvane::protocol::PluginHandle handle) noexcept;
