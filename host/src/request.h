// One request through the plugin, as the gateway runs it: a fresh context, one task, one drive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/host/loader.h"
#include "corvane/json/value.h"
#include "corvane/protocol/byte_buffer.h"

namespace corvane::host {

struct RequestOutcome {
  enum class Kind {
    Succeeded,  // `converted_body` holds what the execution stored, if anything
    Failed,     // the execution's error result; `message` is its text
    Fatal,      // the execution was abandoned; `message` is the diagnostic
  };
  Kind kind = Kind::Succeeded;
  std::string message;
  std::optional<protocol::ByteBuffer> converted_body;
};

// Fills a new HttpContext with `upstream_body` (borrowed: it must outlive the call) and, when
// given, `provider` under the provider key; executes the plugin over it, drives the task once
// and releases it. A ContractViolation or any other exception out of the drive is a Fatal
// outcome; exhausted memory ends the process.
[[nodiscard]] RequestOutcome run_request(const Plugin& plugin,
                                         std::optional<json::JsonValue> provider,
                                         std::optional<std::string_view> upstream_body);

}  // namespace corvane::host
