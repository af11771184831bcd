// The line formats of `corvane-host replay`.
#include "replay.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "base64.h"
#include "corvane/byte_vector.h"
#include "corvane/json/reader.h"
#include "corvane/json/utf8.h"
#include "corvane/json/writer.h"

namespace corvane::host {
namespace {

// {"outcome":"<outcome>","line":<line>,"<key>":<value>}: the outcome first, so that lines read
// and sort by it.
std::string outcome_line(std::string_view outcome, std::uint64_t line, std::string_view key,
                         const json::JsonValue& value) {
  ByteVector out(64);
  out.append(R"({"outcome":)");
  // Outcome, key and value pass through the JSON writer, which quotes and escapes them; the line
  // number is plain digits and needs neither.
  json::write_json_compact(json::JsonValue(outcome), out);
  out.append(R"(,"line":)");
  out.append(std::to_string(line));
  out.append(",");
  json::write_json_compact(json::JsonValue(key), out);
  out.append(":");
  json::write_json_compact(value, out);
  out.append("}");
  return std::string(out.view());
}

// The message is made valid UTF-8 first, since JSON text must be UTF-8 and a message may hold
// other bytes.
std::string message_line(std::string_view outcome, std::uint64_t line, std::string_view message) {
  return outcome_line(outcome, line, "message", json::JsonValue(to_valid_utf8(message)));
}

// `bytes` in MiB with one decimal.
std::string mebibytes(std::uint64_t bytes) {
  // Whole tenths, rounded down: 1572864 bytes give 15, shown as "1.5 MiB". Multiplying before
  // dividing is what keeps the decimal.
  const std::uint64_t tenths = bytes * 10 / (1024 * 1024);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace

// Errors are returned as bare text without the line number, which the functions that build the
// output lines take separately.
Result<ReplayRequest, std::string> read_replay_line(std::string_view line) {
  auto document = json::parse_json(line);
  if (!document) return unexpected("not JSON: " + document.error().display());
  json::JsonObject* object = document->if_object();
  if (object == nullptr) return unexpected(std::string("not a JSON object"));

  ReplayRequest request;
  // The value is taken whatever its kind, without a check here; only a missing key leaves the
  // field as it starts.
  if (json::JsonValue* provider = object->find("provider")) request.provider = std::move(*provider);

  json::JsonValue* body = object->find("body");
  json::JsonValue* body_base64 = object->find("body_base64");
  // Presence is tested before the kind of value, so a line with both keys is refused even when one
  // of them is null.
  if (body != nullptr && body_base64 != nullptr)
    return unexpected(std::string(R"(both "body" and "body_base64" are given)"));
  if (body_base64 != nullptr) {
    const std::string* text = body_base64->if_string();
    if (text == nullptr) return unexpected(std::string(R"("body_base64" is not a string)"));
    auto bytes = decode_base64(*text);
    if (!bytes) return unexpected(R"("body_base64" is not base64: )" + bytes.error());
    request.upstream_body = std::move(*bytes);
  } else if (body != nullptr) {
    std::string* text = body->if_string();
    if (text == nullptr) return unexpected(std::string(R"("body" is not a string)"));
    // The text can be moved out rather than copied because the parsed document ends with this
    // call.
    request.upstream_body = std::move(*text);
  }
  return request;
}

bool is_blank_line(std::string_view line) noexcept {
  // An empty line counts as blank, and so does one that holds only the carriage return of a CRLF
  // ending.
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string succeeded_line(std::uint64_t line,
                           const std::optional<protocol::ByteBuffer>& converted_body) {
  // Null means that there is no converted body. An optional that holds an empty buffer is a stored
  // body and goes on to the lines below.
  if (!converted_body) return outcome_line("succeeded", line, "converted_body", json::JsonValue());
  std::string_view bytes = converted_body->view();
  // The key tells the reader which form the string has, so base64 is not mistaken for the body's
  // own text.
  if (json::is_utf8(bytes))
    return outcome_line("succeeded", line, "converted_body", json::JsonValue(bytes));
  return outcome_line("succeeded", line, "converted_body_base64",
                      json::JsonValue(encode_base64(bytes)));
}

std::string failed_line(std::uint64_t line, std::string_view message) {
  return message_line("failed", line, message);
}

std::string fatal_line(std::uint64_t line, std::string_view message) {
  return message_line("fatal", line, message);
}

std::string invalid_input_line(std::uint64_t line, std::string_view message) {
  return message_line("invalid_input", line, message);
}

std::string to_valid_utf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = json::utf8_sequence_length(text, at);
    // Length 0 means that no valid sequence starts here. One byte is replaced and passed over, so
    // the loop moves on in either branch: 'a', two 0xFF bytes and 'b' become 'a', two replacement
    // characters and 'b'.
    if (length == 0) {
      valid += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      at += 1;
    } else {
      valid.append(text, at, length);
      at += length;
    }
  }
  return valid;
}

std::string replay_summary(const ReplayTally& tally, double seconds) {
  char time[32];
  // Two decimals, so 1.5 becomes "1.50 s"; snprintf cuts the text to the buffer if it is ever
  // longer.
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  return "corvane-host: replay: " + std::to_string(tally.lines) + " lines read: " +
         std::to_string(tally.succeeded) + " succeeded, " + std::to_string(tally.failed) +
         " failed, " + std::to_string(tally.fatal) + " fatal, " +
         std::to_string(tally.invalid_input) + " invalid_input, " + std::to_string(tally.blank) +
         " blank; " + time + "\n";
}

std::string replay_progress(const ReplayTally& tally, std::uint64_t bytes_read,
                            std::optional<std::uint64_t> input_size) {
  std::string text = "corvane-host: replay: " + std::to_string(tally.lines) + " lines, " +
                     mebibytes(bytes_read);
  // Without a size, or with a size of 0, only the count and the bytes read are shown, which also
  // keeps the division below from dividing by zero.
  if (input_size && *input_size > 0) {
    // A file may grow while it is read, so the share is held at 100. It rounds down: 999 of 1000
    // bytes show 99, and 100 appears only once the whole size has been read.
    const std::uint64_t percent = bytes_read >= *input_size ? 100 : bytes_read * 100 / *input_size;
    text += " of " + mebibytes(*input_size) + " (" + std::to_string(percent) + " %)";
  }
  // Unlike the summary, this text has no line break at its end.
  return text;
}

}  // namespace corvane::host
