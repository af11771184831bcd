// The command line of corvane-host.
#include "command_line.h"

#include <cstddef>
#include <utility>

#include "exit_status.h"
#include "plugin_location.h"
#include "report.h"

namespace corvane::host {
namespace {

// Turns the argument list into an Options value or an error text, and builds the help text. The
// first argument picks the command, because that decides which options the others may use; the
// rest are walked once, left to right. Operands are only collected during the walk and judged by
// check_operands after it, when the provider's source is known too. A --help or --version reached
// on the way replaces everything gathered so far. Parsing opens no file: paths and "-" are passed
// on as text.
constexpr std::string_view USAGE = R"(usage: corvane-host info [--plugin PATH]
       corvane-host run [--plugin PATH] [--provider FILE | --provider-json TEXT | --no-provider]
                        [BODY_FILE | -]
       corvane-host replay [--plugin PATH] [--strict] FILE | -
       corvane-host --help | --version

Plays the gateway host's side for a response-converter plugin: loads the library, fills a
request's context, drives the plugin's task once and prints what the gateway would send on.

commands:
  info     print the plugin's name, version, description and default configuration
  run      convert one upstream answer; print the body the gateway would send (the converted
           body when the plugin stored one, else the upstream body unchanged)
  replay   run each line of recorded traffic, {"provider": <value>, "body_base64": "<base64>"}
           (or "body": "<text>"; a missing "provider" stores no entry, a missing body leaves the
           context without one), and print one line for each, with its input line's number:
           {"outcome":"succeeded","line":N,"converted_body":<string, or null when left alone>}
           (or "converted_body_base64" for a body that is not UTF-8),
           {"outcome":"failed"|"fatal"|"invalid_input","line":N,"message":"<text>"}
           Blank lines are skipped. At the end a summary goes to standard error; while the
           answers go to a file or a pipe, a terminal on standard error shows the progress.

options:
  --plugin PATH         the plugin library; by default the one built beside corvane-host,
                        or the one installed with it, in )";

// Begins with a line break, which ends the line that the plugin folder completes, and stops after
// the "exit status:" heading, under which usage_text appends the list.
constexpr std::string_view USAGE_AFTER_PLUGIN_DIR = R"(
  --provider FILE       the provider: the JSON value stored under "model_proxy:provider"
                        (null stores a null entry); '-' reads standard input
  --provider-json TEXT  the same, given on the command line
  --no-provider         store no provider
  --strict              replay: exit 1 unless every line succeeded
  --version             print corvane-host's version
  BODY_FILE             the upstream body; '-' reads standard input
Without a provider option, run stores the bundled example provider; without BODY_FILE, the
upstream body is the bundled example answer (both are examples/ of the source tree).

exit status:
)";

std::string_view command_name(Command command) {
  switch (command) {
    case Command::Info:
      return "info";
    case Command::Run:
      return "run";
    case Command::Replay:
      return "replay";
  }
  // Reached only for a value that no case names.
  return "";
}

// The options each command accepts; --plugin goes with all of them.
bool applies(std::string_view name, Command command) {
  // Expects a name already known to be an option: an unknown one would fall through to the last
  // line and pass as a provider option of run.
  if (name == "--plugin") return true;
  if (name == "--strict") return command == Command::Replay;
  return command == Command::Run;  // the provider options
}

// Allows info no operand, run at most one and replay exactly one. The message quotes the first
// operand too many, so "run a b" names b.
Result<Ok, std::string> check_operands(const Options& options) {
  const std::size_t operands = options.operands.size();
  switch (options.command) {
    case Command::Info:
      if (operands != 0)
        return unexpected("info takes no operand, got " + in_quotes(options.operands[0]));
      break;
    case Command::Run:
      if (operands > 1)
        return unexpected("run takes one body file at most, got " + in_quotes(options.operands[1]));
      // Standard input can be read to its end only once, so "run --provider - -" is refused. With
      // "--provider-json -" the dash is plain text and does not clash.
      if (operands == 1 && options.operands[0] == "-" &&
          options.provider_source == ProviderSource::File && options.provider_argument == "-")
        return unexpected(std::string("standard input cannot be both the provider and the body"));
      break;
    case Command::Replay:
      if (operands == 0)
        return unexpected(
            std::string("replay needs a file of recorded traffic, or - for standard input"));
      if (operands > 1)
        return unexpected("replay takes one file, got " + in_quotes(options.operands[1]));
      break;
  }
  return Ok{};
}

// Options with only --help or --version set, when `arg` is one of them.
std::optional<Options> help_or_version(std::string_view arg) {
  Options options;
  if (arg == "--help" || arg == "-h") {
    options.help = true;
    return options;
  }
  if (arg == "--version") {
    options.version = true;
    return options;
  }
  return std::nullopt;
}

}  // namespace

Result<Options, std::string> parse_command_line(const std::vector<std::string_view>& args) {
  if (args.empty()) return unexpected(std::string("no command given"));
  // Comes before the command names, so help needs no command; whatever follows it is not looked
  // at.
  if (auto alone = help_or_version(args[0])) return *alone;
  Options options;
  if (args[0] == "info") {
    options.command = Command::Info;
  } else if (args[0] == "run") {
    options.command = Command::Run;
  } else if (args[0] == "replay") {
    options.command = Command::Replay;
  } else if (args[0].starts_with("-")) {
    return unexpected("a command must come before " + in_quotes(args[0]));
  } else {
    return unexpected("unknown command " + in_quotes(args[0]));
  }
  const std::string command(command_name(options.command));

  bool provider_given = false;
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is an operand, not an option. After "--" everything is, so a body file may be
    // named "-x"; "-" still means standard input there.
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      options.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Errors met earlier win: "run --bogus --help" reports the unknown option, while "run a b
    // --help" shows the help, since operands are not yet counted.
    if (auto alone = help_or_version(arg)) return *alone;
    // --name VALUE or --name=VALUE
    std::string_view name = arg;
    // Tells "--plugin=", an empty value, from "--plugin", which takes the next argument.
    std::optional<std::string_view> inline_value;
    // Splits at the first equals sign only, so the value may contain more of them.
    if (std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      inline_value = arg.substr(equals + 1);
    }
    const bool takes_value =
        name == "--plugin" || name == "--provider" || name == "--provider-json";
    const bool known = takes_value || name == "--no-provider" || name == "--strict";
    // Must precede applies, which does not recognise unknown names.
    if (!known) return unexpected("unknown option " + in_quotes(name));
    if (!applies(name, options.command))
      return unexpected("option " + std::string(name) + " does not apply to " + command);

    std::string value;
    if (takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like and steps past it: in "--plugin --help"
        // the path is "--help".
        value = args[++i];
      } else {
        return unexpected("option " + std::string(name) + " needs a value");
      }
      if (value.empty() && name != "--provider-json")
        return unexpected("option " + std::string(name) + " needs a non-empty value");
    } else if (inline_value) {
      return unexpected("option " + std::string(name) + " takes no value");
    }

    if (name == "--plugin") {
      // A repeated --plugin is an error, whereas repeating --strict changes nothing.
      if (options.plugin) return unexpected(std::string("option --plugin given twice"));
      options.plugin = std::move(value);
      continue;
    }
    if (name == "--strict") {
      options.strict = true;
      continue;
    }
    // One flag covers all three options, so giving the same one twice is refused as well.
    if (provider_given)
      return unexpected(std::string("give one of --provider, --provider-json and --no-provider"));
    provider_given = true;
    if (name == "--provider") {
      options.provider_source = ProviderSource::File;
    } else if (name == "--provider-json") {
      options.provider_source = ProviderSource::Text;
    } else {
      options.provider_source = ProviderSource::None;
    }
    // Empty after --no-provider, which takes no value.
    options.provider_argument = std::move(value);
  }

  // Waits for the end of the walk because "run - --provider -" names the body before the provider.
  auto operands = check_operands(options);
  if (!operands) return unexpected(std::move(operands.error()));
  return options;
}

std::string usage_text() {
  std::string text(USAGE);
  text += installed_plugin_folder_shown();
  text += USAGE_AFTER_PLUGIN_DIR;
  text += exit_status_help();
  return text;
}

}  // namespace corvane::host
