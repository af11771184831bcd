// The line formats of `corvane-host replay`: one recorded request a line in, one outcome a line
// out, each a compact JSON object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/json/value.h"
#include "corvane/protocol/byte_buffer.h"
#include "corvane/result.h"

namespace corvane::host {

// One recorded request: {"provider": <value>, "body_base64": "<base64>"} or, for a text body,
// {"body": "<text>"} in place of "body_base64". Other keys are ignored.
struct ReplayRequest {
  // The value to store under the provider key; nothing stores no entry (a JSON null is a value
  // and is stored).
  std::optional<json::JsonValue> provider;
  // The upstream body; nothing when the line gives neither "body" nor "body_base64".
  std::optional<std::string> upstream_body;
};

// Reads one line of recorded traffic. The error says why the line cannot be replayed.
[[nodiscard]] Result<ReplayRequest, std::string> read_replay_line(std::string_view line);

// True for a line of nothing but spaces, tabs and carriage returns, which replay skips.
[[nodiscard]] bool is_blank_line(std::string_view line) noexcept;

// The outcome lines, without their line feed. A converted body that is valid UTF-8 is written
// as the JSON string "converted_body" (null when the execution left the body alone); one that is
// not is written losslessly as "converted_body_base64" instead.
[[nodiscard]] std::string succeeded_line(const std::optional<protocol::ByteBuffer>& converted_body);
[[nodiscard]] std::string failed_line(std::string_view message);
[[nodiscard]] std::string fatal_line(std::string_view message);
[[nodiscard]] std::string invalid_input_line(std::string_view message);

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD, so that a
// diagnostic can always be written as a JSON string.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

}  // namespace corvane::host
