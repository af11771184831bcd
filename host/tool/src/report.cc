// corvane-host's messages on standard error.
#include "report.h"

#include <cerrno>
#include <cstring>

#include "exit_status.h"
#include "io.h"

namespace corvane::host {

void print_error(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line += prefix;
  line += message;
  line += '\n';
  write_err(line);
}

int report(int status, std::string_view message) {
  print_error("corvane-host: ", message);
  return status;
}

int usage_error(std::string_view message) {
  return report(EXIT_USAGE, std::string(message) + "; see 'corvane-host --help'");
}

int output_error() {
  return report(EXIT_IO, "cannot write to standard output: " + std::string(std::strerror(errno)));
}

std::string in_quotes(std::string_view text) {
  // Appended in steps: g++ 12 at -O3 reports a false -Wrestrict overlap in "'" + std::string.
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted += text;
  quoted += '\'';
  return quoted;
}

}  // namespace corvane::host
