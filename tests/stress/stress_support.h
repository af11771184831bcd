// What the stress tests share: the loaded plugin, one drive with its outcome, and the growth of
// the peak resident set around a piece of work.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/host/loader.h"
#include "corvane/protocol/contract_violation.h"
#include "corvane/protocol/http_context.h"

namespace corvane::stress {

namespace host = corvane::host;
namespace json = corvane::json;
namespace protocol = corvane::protocol;

// Sizes of the bad-input cases are divided by this in sanitized and unoptimised builds.
inline constexpr std::size_t SIZE_DIVISOR = CORVANE_STRESS_SIZE_DIVISOR;
inline constexpr bool MEASURES_MEMORY = CORVANE_STRESS_MEASURE_MEMORY != 0;

inline constexpr std::string_view MULTIMODAL_URL =
    "https://models.example.com/api/v1/services/aigc/multimodal-generation/generation";
inline constexpr std::string_view OTHER_URL =
    "https://models.example.com/compatible-mode/v1/chat/completions";

// The shipped module, loaded once for the whole binary and never unloaded before exit.
inline const host::Plugin& plugin() {
  static const host::Plugin loaded = [] {
    auto result = host::Plugin::load(CORVANE_PLUGIN_PATH);
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
  }();
  return loaded;
}

// How one drive ended.
struct Outcome {
  enum class Kind { Succeeded, Failed, Fatal };
  Kind kind;
  std::string text;  // Failed: the message; Fatal: the ContractViolation's text
};

// Executes a task over `context`, drives it once and releases it.
inline Outcome drive_once(protocol::HttpContext& context) {
  host::Task task = plugin().execute(context);
  try {
    auto result = task.drive();
    if (result) return {Outcome::Kind::Succeeded, {}};
    return {Outcome::Kind::Failed, result.error().message};
  } catch (const protocol::ContractViolation& violation) {
    return {Outcome::Kind::Fatal, violation.what()};
  }
}

// A body for the upstream member whose storage moves in from the string, without a copy.
inline protocol::ByteBuffer body_of(std::string text) { return protocol::ByteBuffer(std::move(text)); }

// The answer document with `image_json` (already JSON text, quotes included) as the image.
inline std::string answer_with_image(std::string_view image_json) {
  return R"({"output":{"choices":[{"message":{"content":[{"image":)" + std::string(image_json) +
         "}]}}]}}";
}

inline std::string provider_json(std::string_view api_url) {
  return R"({"name":"stress","api_url":")" + std::string(api_url) + R"(","weight":1})";
}

// The growth of the peak resident set from `start` on, read from /proc/self/status after
// resetting the peak (clear_refs 5, Linux 4.0 on). Nothing when the peak cannot be reset. The
// free memory of the heap goes back to the system first, so that the work cannot reuse pages
// already counted in the baseline and seem to need less than it does.
class PeakMemory {
 public:
  [[nodiscard]] static std::optional<PeakMemory> start() {
    ::malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    if (!clear) return std::nullopt;
    clear << "5";
    clear.close();
    if (!clear) return std::nullopt;
    return PeakMemory(status_bytes("VmRSS:"));
  }
  [[nodiscard]] std::size_t growth() const {
    const std::size_t peak = status_bytes("VmHWM:");
    return peak > baseline_ ? peak - baseline_ : 0;
  }

 private:
  explicit PeakMemory(std::size_t baseline) : baseline_(baseline) {}
  static std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    }
    throw std::runtime_error("no " + std::string(field) + " in /proc/self/status");
  }
  std::size_t baseline_;
};

}  // namespace corvane::stress
