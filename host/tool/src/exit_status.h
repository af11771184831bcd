// The exit statuses of corvane-host, the input and usage ones after sysexits.h. This table is
// the one place they are written: --help prints it and a test holds the README's table to it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane::host {

enum ExitStatus : int {
  EXIT_SUCCEEDED = 0,
  EXIT_FAILED = 1,        // the execution's error result; replay --strict: a line not succeeded
  EXIT_FATAL = 2,         // the execution was abandoned
  EXIT_USAGE = 64,        // the command line is wrong
  EXIT_DATA = 65,         // a provider file that is not JSON
  EXIT_NO_INPUT = 66,     // an input that cannot be read
  EXIT_UNAVAILABLE = 69,  // the plugin cannot be found or loaded
  EXIT_SOFTWARE = 70,     // the tool itself is broken (a bundled example that does not parse)
  EXIT_IO = 74,           // standard output or standard error cannot be written
};

struct ExitStatusEntry {
  ExitStatus status;
  // What the status means, in the README's words: code spans in backquotes, which --help
  // leaves out.
  std::string_view meaning;
};

// Every status the tool can exit with, in ascending order.
[[nodiscard]] std::span<const ExitStatusEntry> exit_statuses() noexcept;

// The table as --help prints it: one "  <status>  <meaning>" line each.
[[nodiscard]] std::string exit_status_help();

}  // namespace corvane::host
