// The line formats of `corvane-host replay`: one recorded request a line in, one outcome a line
// out, each a compact JSON object.
#pragma once

#include <cstdint>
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

// The answer lines, without their line feed: the outcome, then `line`, the number of the input
// line answered (counting blank lines too, from 1), then what the outcome carries. A converted
// body that is valid UTF-8 is written as the JSON string "converted_body" (null when the
// execution left the body alone); one that is not is written losslessly as
// "converted_body_base64" instead.
[[nodiscard]] std::string succeeded_line(std::uint64_t line,
                                         const std::optional<protocol::ByteBuffer>& converted_body);
[[nodiscard]] std::string failed_line(std::uint64_t line, std::string_view message);
[[nodiscard]] std::string fatal_line(std::uint64_t line, std::string_view message);
[[nodiscard]] std::string invalid_input_line(std::uint64_t line, std::string_view message);

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD, so that a
// diagnostic can always be written as a JSON string.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

// What a replay has seen so far.
struct ReplayTally {
  std::uint64_t lines = 0;  // read, blank ones included
  std::uint64_t blank = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t fatal = 0;
  std::uint64_t invalid_input = 0;

  [[nodiscard]] bool all_succeeded() const noexcept { return succeeded + blank == lines; }
};

// The summary at the end of a replay, with its line feed:
// "corvane-host: replay: 7 lines read: 3 succeeded, 1 failed, 0 fatal, 1 invalid_input, 2 blank;
// 0.25 s".
[[nodiscard]] std::string replay_summary(const ReplayTally& tally, double seconds);

// The progress line on a terminal, without a line feed: the lines answered and the bytes read,
// and the share of the input when its size is known.
[[nodiscard]] std::string replay_progress(const ReplayTally& tally, std::uint64_t bytes_read,
                                          std::optional<std::uint64_t> input_size);

}  // namespace corvane::host
