// A plugin that breaks the boundary's promises in the ways a host's request path must survive,
// chosen by the upstream body: "bad_alloc" throws std::bad_alloc out of the drive (as exhausted
// memory on the host's side would surface), "pending" returns Pending, "not a std::exception"
// throws an int; "fail:" and any bytes fails with those bytes for its text, as a plugin whose
// text echoed the upstream's answer would; any other body succeeds and leaves it alone. The
// task uses no storage of its own (size 0): its address is the context's. Its descriptor gives
// this build's version, or the major version CORVANE_TEST_PLUGIN_MAJOR when the build defines
// it (the plugin of another major version that every host refuses).
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "corvane/protocol/abi.h"
#include "corvane/version.h"

#ifndef CORVANE_TEST_PLUGIN_MAJOR
#define CORVANE_TEST_PLUGIN_MAJOR CORVANE_VERSION_MAJOR
#endif

namespace {

namespace protocol = corvane::protocol;

constexpr std::string_view ECHO_PREFIX = "fail:";

protocol::DriveResult failure_echoing(std::string_view text) {
  auto* data = static_cast<char*>(std::malloc(text.size() + 1));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, text.data(), text.size());
  return protocol::DriveResult{protocol::DriveOutcome::Failed, 0,
                               {text.size() + 1, data, text.size()}};
}

protocol::DriveResult drive(void* task, void* /*waker*/) {
  const auto* context = static_cast<const protocol::HttpContext*>(task);
  const std::string_view body =
      context->upstream_body ? context->upstream_body->view() : std::string_view();
  if (body == "bad_alloc") throw std::bad_alloc();
  if (body == "not a std::exception") throw 42;
  if (body == "pending") return protocol::DriveResult{protocol::DriveOutcome::Pending, 0, {}};
  if (body.starts_with(ECHO_PREFIX)) return failure_echoing(body.substr(ECHO_PREFIX.size()));
  return protocol::DriveResult{protocol::DriveOutcome::Succeeded, 0, {}};
}

void release(void* /*task*/) noexcept {}

constexpr protocol::TaskOperations TASK_OPERATIONS{release, 0, 8, drive};

protocol::TextView name(const void* /*object*/) noexcept { return {"Misbehaving", 11}; }

protocol::PluginInfo info(const void* /*object*/) noexcept {
  return protocol::PluginInfo{
      {CORVANE_TEST_PLUGIN_MAJOR, CORVANE_VERSION_MINOR, CORVANE_VERSION_PATCH, {}, {}},
      {},
      corvane::json::JsonValue()};
}

protocol::TaskHandle execute(const void* /*object*/, protocol::HttpContext* context) noexcept {
  return protocol::TaskHandle{context, &TASK_OPERATIONS};
}

constexpr protocol::PluginOperations PLUGIN_OPERATIONS{nullptr, 0, 1, name, info, execute};
const char OBJECT = 0;

}  // namespace

extern "C" protocol::PluginHandle create_plugin() noexcept {
  return protocol::PluginHandle{&OBJECT, &PLUGIN_OPERATIONS};
}

extern "C" void destroy_plugin(protocol::PluginHandle /*handle*/) noexcept {}
