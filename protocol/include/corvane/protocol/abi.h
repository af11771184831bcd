// The boundary between a gateway host and the plugin: every record, operation table and entry
// point that crosses it, with its layout pinned by the compiler. Addresses and words are 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "corvane/json/value.h"
#include "corvane/protocol/http_context.h"

#define CORVANE_EXPORT __attribute__((visibility("default")))

namespace corvane::protocol {

static_assert(sizeof(void*) == 8, "the boundary is laid out for 64-bit addresses");

// Text that stays owned by the side that gave it. Two words: address, length in bytes.
// Not zero-terminated.
struct TextView {
  const char* data;
  std::uint64_t length;

  [[nodiscard]] std::string_view view() const noexcept { return {data, length}; }
};
static_assert(std::is_standard_layout_v<TextView> && std::is_trivially_copyable_v<TextView>);
static_assert(sizeof(TextView) == 16 && alignof(TextView) == 8);
static_assert(offsetof(TextView, data) == 0 && offsetof(TextView, length) == 8);

// UTF-8 text handed to the receiver, which frees `data` with std::free. Three words, in this
// order. An empty text may have a null `data` and capacity 0.
struct OwnedText {
  std::uint64_t capacity;  // never less than length
  char* data;
  std::uint64_t length;

  [[nodiscard]] std::string_view view() const noexcept { return {data, length}; }
};
static_assert(std::is_standard_layout_v<OwnedText> && std::is_trivially_copyable_v<OwnedText>);
static_assert(sizeof(OwnedText) == 24 && alignof(OwnedText) == 8);
static_assert(offsetof(OwnedText, capacity) == 0 && offsetof(OwnedText, data) == 8 &&
              offsetof(OwnedText, length) == 16);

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
static_assert(std::is_standard_layout_v<SemanticVersion>);
static_assert(sizeof(SemanticVersion) == 72 && alignof(SemanticVersion) == 8);
static_assert(offsetof(SemanticVersion, major) == 0 && offsetof(SemanticVersion, minor) == 8 &&
              offsetof(SemanticVersion, patch) == 16 &&
              offsetof(SemanticVersion, pre_release) == 24 &&
              offsetof(SemanticVersion, build_metadata) == 48);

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
static_assert(sizeof(json::JsonValue) == 40 && alignof(json::JsonValue) == 8);
static_assert(sizeof(PluginInfo) == 136 && alignof(PluginInfo) == 8);
static_assert(offsetof(PluginInfo, version) == 0 && offsetof(PluginInfo, description) == 72 &&
              offsetof(PluginInfo, default_config) == 96);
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
static_assert(std::is_standard_layout_v<ExecutionTask>);
static_assert(sizeof(ExecutionTask) == 24 && alignof(ExecutionTask) == 8);
static_assert(offsetof(ExecutionTask, plugin) == 0 && offsetof(ExecutionTask, context) == 8 &&
              offsetof(ExecutionTask, status) == 16);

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
static_assert(std::is_standard_layout_v<DriveResult> && std::is_trivially_copyable_v<DriveResult>);
static_assert(sizeof(DriveResult) == 40 && alignof(DriveResult) == 8);
static_assert(offsetof(DriveResult, outcome) == 0 && offsetof(DriveResult, kind) == 8 &&
              offsetof(DriveResult, message) == 16);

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
static_assert(std::is_standard_layout_v<TaskOperations>);
static_assert(sizeof(TaskOperations) == 32 && alignof(TaskOperations) == 8);
static_assert(offsetof(TaskOperations, release) == 0 && offsetof(TaskOperations, size) == 8 &&
              offsetof(TaskOperations, align) == 16 && offsetof(TaskOperations, drive) == 24);

// A task and its table, owned by the host from `execute` on.
struct TaskHandle {
  void* task;
  const TaskOperations* operations;
};
static_assert(std::is_standard_layout_v<TaskHandle> && std::is_trivially_copyable_v<TaskHandle>);
static_assert(sizeof(TaskHandle) == 16 && alignof(TaskHandle) == 8);
static_assert(offsetof(TaskHandle, task) == 0 && offsetof(TaskHandle, operations) == 8);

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
static_assert(std::is_standard_layout_v<PluginOperations>);
static_assert(sizeof(PluginOperations) == 48 && alignof(PluginOperations) == 8);
static_assert(offsetof(PluginOperations, release) == 0 && offsetof(PluginOperations, size) == 8 &&
              offsetof(PluginOperations, align) == 16 && offsetof(PluginOperations, name) == 24 &&
              offsetof(PluginOperations, info) == 32 && offsetof(PluginOperations, execute) == 40);

// The plugin object and its table. The object's address is a non-null placeholder that no
// operation dereferences; it is passed as the first argument of every operation.
struct PluginHandle {
  const void* object;
  const PluginOperations* operations;
};
static_assert(std::is_standard_layout_v<PluginHandle> &&
              std::is_trivially_copyable_v<PluginHandle>);
static_assert(sizeof(PluginHandle) == 16 && alignof(PluginHandle) == 8);
static_assert(offsetof(PluginHandle, object) == 0 && offsetof(PluginHandle, operations) == 8);

}  // namespace corvane::protocol

// The library's two exports. Every call of create_plugin returns the same handle; it allocates
// nothing. destroy_plugin frees nothing and touches nothing handed out before.
extern "C" CORVANE_EXPORT corvane::protocol::PluginHandle create_plugin() noexcept;
extern "C" CORVANE_EXPORT void destroy_plugin(corvane::protocol::PluginHandle handle) noexcept;
