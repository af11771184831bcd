// What the plugin's tests share: loading the built modules, filling a context, a converted body
// that counts its releases, and the test module's clock.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/host/loader.h"
#include "corvane/json/reader.h"
#include "corvane/protocol/abi.h"
#include "corvane/protocol/http_context.h"

namespace corvane::plugin_test {

namespace host = corvane::host;
namespace json = corvane::json;
namespace protocol = corvane::protocol;

// The shipped module reads the system clock; the test module reads CORVANE_TEST_CLOCK_SECONDS.
inline host::Plugin load_plugin(const char* path = CORVANE_PLUGIN_PATH) {
  auto loaded = host::Plugin::load(path);
  if (!loaded) throw std::runtime_error(loaded.error());
  return std::move(*loaded);
}
inline host::Plugin load_test_clock_plugin() { return load_plugin(CORVANE_TEST_CLOCK_PLUGIN_PATH); }

inline json::JsonValue parse(std::string_view text) {
  auto value = json::parse_json(text);
  if (!value) throw std::runtime_error("test JSON does not parse: " + value.error().display());
  return std::move(*value);
}

inline void store_provider(protocol::HttpContext& context, std::string_view json_text) {
  context.state.insert(std::string(protocol::PROVIDER_STATE_KEY), parse(json_text));
}

inline std::string provider_with_url(std::string_view api_url) {
  return R"({"name":"tovaro","api_url":")" + std::string(api_url) + R"(","weight":1})";
}

inline protocol::TaskStatus status_of(const host::Task& task) {
  return static_cast<const protocol::ExecutionTask*>(task.raw().task)->status;
}

// A body of static bytes whose release rule counts its calls.
struct ReleaseCounter {
  int releases = 0;
  protocol::ByteBuffer buffer(std::string_view bytes) {
    return protocol::ByteBuffer::wrap(
        bytes.data(), bytes.size(),
        [](void* counter) { ++static_cast<ReleaseCounter*>(counter)->releases; }, this);
  }
};

// Sets the test module's clock for one scope, in signed seconds since the Unix epoch.
class ScopedClock {
 public:
  explicit ScopedClock(std::int64_t seconds) {
    ::setenv(VARIABLE, std::to_string(seconds).c_str(), 1);
  }
  ~ScopedClock() { ::unsetenv(VARIABLE); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  static constexpr const char* VARIABLE = "CORVANE_TEST_CLOCK_SECONDS";
};

// Drives through the raw table, for what the loader does not show (the message's capacity).
// The caller frees the message.
inline protocol::DriveResult drive_raw(const host::Task& task) {
  return task.raw().operations->drive(task.raw().task, nullptr);
}

}  // namespace corvane::plugin_test
