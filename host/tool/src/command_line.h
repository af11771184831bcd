// The command line of corvane-host: what it may say, read into Options, and the usage text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/result.h"

namespace corvane::host {

enum class Command { Info, Run, Replay };

enum class ProviderSource {
  Bundled,  // the bundled example provider
  File,     // --provider FILE
  Text,     // --provider-json TEXT
  None,     // --no-provider
};

struct Options {
  Command command = Command::Run;
  std::optional<std::string> plugin;
  ProviderSource provider_source = ProviderSource::Bundled;
  std::string provider_argument;  // the file or the text
  std::vector<std::string> operands;
  bool strict = false;  // replay: a line that does not succeed fails the run
  bool help = false;
  bool version = false;

  friend bool operator==(const Options&, const Options&) = default;
};

// Reads the arguments after the program's name. --help or --version, before or after a
// command, ends the reading with only that flag set. The error is a usage message.
[[nodiscard]] Result<Options, std::string> parse_command_line(
    const std::vector<std::string_view>& args);

// What --help prints, exit statuses included.
[[nodiscard]] std::string usage_text();

}  // namespace corvane::host
