// Replay's line reader: every line back whole, wherever the reads of 64 KiB cut it, whichever
// way a line leaves the buffer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "io.h"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t CHUNK = 64 * 1024;  // what one read asks for

// The lines of `text` as LineReader gives them from a file holding it.
std::vector<std::string> read_lines(const std::string& text) {
  std::string pattern = (fs::path(testing::TempDir()) / "lines-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return {};
  {
    std::ofstream out(pattern, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::vector<std::string> lines;
  LineReader reader(fd);
  for (;;) {
    auto line = reader.next();
    if (!line) {
      ADD_FAILURE() << line.error();
      break;
    }
    if (!*line) break;
    lines.push_back(std::move(**line));
  }
  EXPECT_EQ(reader.bytes_read(), text.size());
  ::close(fd);
  std::remove(pattern.c_str());
  return lines;
}

struct LinesCase {
  const char* name;
  std::vector<std::string> lines;
  bool final_line_feed;
};

TEST(LineReader, GivesBackEveryLineWhole) {
  const std::string long_line(3 * CHUNK + 17, 'x');
  const LinesCase cases[] = {
      {"nothing", {}, false},
      {"one empty line", {""}, true},
      {"a last line without a line feed", {"a", "bc"}, false},
      {"empty lines and carriage returns, kept", {"", "a\r", "", "\r"}, true},
      {"a line feed as the chunk's last byte", {std::string(CHUNK - 1, 'a'), "b"}, true},
      {"a line feed as the next chunk's first byte", {std::string(CHUNK, 'a'), "b"}, true},
      {"many short lines across chunks", std::vector<std::string>(30000, "0123456789"), true},
      // A long line fills the buffer and is handed out as it; the short rest stays.
      {"a long line between short ones", {"a", long_line, "b", long_line}, false},
      {"a long line first, then short ones", {long_line, "a", "b"}, true},
      {"a long line after a part of a chunk", {std::string(CHUNK / 2, 'a'), long_line}, true},
  };
  for (const LinesCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      if (i != 0) text += '\n';
      text += c.lines[i];
    }
    if (c.final_line_feed) text += '\n';
    const std::vector<std::string> lines = read_lines(text);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i] == c.lines[i]) << i;
  }
}

TEST(LineReader, ReportsAReadThatFails) {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY);  // a folder: read gives EISDIR
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  auto line = reader.next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), std::strerror(EISDIR));
  ::close(fd);
}

}  // namespace
}  // namespace corvane::host
