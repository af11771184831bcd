// corvane-host: plays the gateway host's side for one plugin library, from the command line:
// `info` prints its descriptor, `run` converts one upstream answer, `replay` runs recorded
// traffic a line at a time.
#include <csignal>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "corvane/version.h"
#include "exit_status.h"
#include "io.h"
#include "report.h"

namespace corvane::host {
namespace {

int dispatch(const std::vector<std::string_view>& args) {
  auto options = parse_command_line(args);
  if (!options) return usage_error(options.error());
  if (options->help) return write_out(usage_text()) ? EXIT_SUCCEEDED : output_error();
  if (options->version)
    return write_out("corvane-host " CORVANE_VERSION_STRING "\n") ? EXIT_SUCCEEDED
                                                                  : output_error();
  switch (options->command) {
    case Command::Info:
      return info(*options);
    case Command::Run:
      return run(*options);
    case Command::Replay:
      return replay(*options);
  }
  return EXIT_USAGE;
}

}  // namespace
}  // namespace corvane::host

int main(int argc, char** argv) {
  // A reader that goes away (`corvane-host run | head -c 10`) makes a write fail with EPIPE,
  // which is reported and gives the output status, instead of ending the tool unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = corvane::host::dispatch(args);
  // A message or summary that could not be written leaves the caller with the status alone.
  return corvane::host::error_output_failed() ? corvane::host::EXIT_IO : status;
}
