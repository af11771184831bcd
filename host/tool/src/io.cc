// corvane-host's input and output.
#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace corvane::host {
namespace {

bool error_output_failed_ = false;

// Appends up to one chunk read from `fd` to `out`; 0 at the end of the input. The string's
// capacity grows geometrically, so appending a long line costs time linear in its length.
Result<std::size_t, std::string> read_chunk(int fd, std::string& out) {
  constexpr std::size_t CHUNK = 64 * 1024;
  const std::size_t old_size = out.size();
  out.resize(old_size + CHUNK);
  for (;;) {
    ssize_t count = ::read(fd, out.data() + old_size, CHUNK);
    if (count >= 0) {
      out.resize(old_size + static_cast<std::size_t>(count));
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      out.resize(old_size);
      return unexpected(std::string(std::strerror(errno)));
    }
  }
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ > STDERR_FILENO) ::close(fd_);
}

Result<int, std::string> open_input(const std::string& path) {
  if (path == "-") return STDIN_FILENO;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  return fd;
}

Result<std::string, std::string> read_input(const std::string& path) {
  auto fd = open_input(path);
  if (!fd) return unexpected(std::move(fd.error()));
  FileDescriptor owner(*fd);
  std::string bytes;
  for (;;) {
    auto count = read_chunk(owner.get(), bytes);
    if (!count) return unexpected(std::move(count.error()));
    if (*count == 0) return bytes;
  }
}

std::optional<std::uint64_t> regular_file_size(int fd) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

Result<std::optional<std::string>, std::string> LineReader::next() {
  for (;;) {
    const char* from = buffer_.data() + scanned_;
    const auto* feed = static_cast<const char*>(std::memchr(from, '\n', buffer_.size() - scanned_));
    if (feed != nullptr) return take_line(static_cast<std::size_t>(feed - buffer_.data()));
    scanned_ = buffer_.size();
    if (at_end_) {
      if (start_ == buffer_.size()) return std::optional<std::string>();
      return take_line(buffer_.size());
    }
    // Only the unfinished line stays; it moves to the front at most once, since a long line
    // then begins at 0 and grows in place.
    if (start_ != 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    auto count = read_chunk(fd_, buffer_);
    if (!count) return unexpected(std::move(count.error()));
    bytes_read_ += *count;
    at_end_ = *count == 0;
  }
}

// The line from `start_` to `end` (a line feed, or the end of the buffer); the next line
// begins past it.
std::optional<std::string> LineReader::take_line(std::size_t end) {
  const std::size_t next = end < buffer_.size() ? end + 1 : end;
  std::string line;
  if (start_ == 0 && buffer_.size() - next < end) {
    // The line is most of the buffer: hand out the buffer itself and keep the shorter rest.
    std::string rest = buffer_.substr(next);
    line = std::exchange(buffer_, std::move(rest));
    line.resize(end);
    start_ = 0;
  } else {
    line.assign(buffer_, start_, end - start_);
    start_ = next;
  }
  scanned_ = start_;
  return line;
}

bool write_out(std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() &&
         std::fflush(stdout) == 0;
}

void write_err(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stderr) != bytes.size() ||
      std::fflush(stderr) != 0)
    error_output_failed_ = true;
}

bool error_output_failed() noexcept { return error_output_failed_; }

bool output_is_terminal() noexcept { return ::isatty(STDOUT_FILENO) == 1; }

bool error_output_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace corvane::host
