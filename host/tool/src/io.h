// corvane-host's input and output: files and standard input read whole or a line at a time,
// and the two standard streams, whose failed writes the exit status reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/result.h"

namespace corvane::host {

// Owns a file descriptor and closes it when it goes (the standard streams stay open).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Opens `path` for reading, or standard input for "-". The error is the system's text.
[[nodiscard]] Result<int, std::string> open_input(const std::string& path);

// The whole of a file, or of standard input for "-".
[[nodiscard]] Result<std::string, std::string> read_input(const std::string& path);

// The size of the regular file open as `fd`; nothing for a pipe, a terminal or a failure.
[[nodiscard]] std::optional<std::uint64_t> regular_file_size(int fd) noexcept;

// Splits an input into lines as it arrives, so that replay answers each line before the next
// one is read. A last line without a line feed is a line. Time and memory are linear in a
// line's length: each byte is searched for the line feed once, and a line that fills the
// buffer is handed out as the buffer itself.
class LineReader {
 public:
  explicit LineReader(int fd) noexcept : fd_(fd) {}

  // The next line without its line feed; nothing at the end of the input.
  [[nodiscard]] Result<std::optional<std::string>, std::string> next();

  // The bytes read from the input so far.
  [[nodiscard]] std::uint64_t bytes_read() const noexcept { return bytes_read_; }

 private:
  std::optional<std::string> take_line(std::size_t end);

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in `buffer_`
  std::size_t scanned_ = 0;  // `buffer_` holds no line feed in [start_, scanned_)
  std::uint64_t bytes_read_ = 0;
  bool at_end_ = false;
};

// Writes `bytes` to standard output and flushes it, so that a caller can read each answer as it
// comes; false, with errno set, when it cannot.
[[nodiscard]] bool write_out(std::string_view bytes);

// Writes `bytes` to standard error. A failure is remembered for the exit status.
void write_err(std::string_view bytes);

// Whether a write to standard error has failed.
[[nodiscard]] bool error_output_failed() noexcept;

// Whether standard output or standard error is a terminal.
[[nodiscard]] bool output_is_terminal() noexcept;
[[nodiscard]] bool error_output_is_terminal() noexcept;

}  // namespace corvane::host
