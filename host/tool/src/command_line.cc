// The command line of corvane-host.
#include "command_line.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "exit_status.h"
#include "plugin_location.h"
#include "report.h"

namespace corvane::host {
namespace {

// Every option, written once: the parser, the usage lines and --help are drawn from here.
enum class Option { Plugin, Provider, ProviderJson, NoProvider, Strict };

// One bit for each command at its enumerator's position: Info is 0, Run 1 and Replay 2, so the
// masks are 1, 2 and 4 and a row can join several with |. The function applies shifts in the same
// way, so the two must change together.
constexpr unsigned INFO = 1u << static_cast<unsigned>(Command::Info);
constexpr unsigned RUN = 1u << static_cast<unsigned>(Command::Run);
constexpr unsigned REPLAY = 1u << static_cast<unsigned>(Command::Replay);

struct OptionRow {
  Option option;
  std::string_view name;
  std::string_view value;  // the value's name in the usage; empty for a flag
  unsigned commands;       // the commands it applies to
  bool provider;           // one of the options that give the provider, which exclude each other
  std::string_view help;   // --help's text; "\n" starts a line of the same column
};

// The row order is the order of the usage lines and of --help. The rows that give the provider
// must stay next to each other: usage_line closes their bracketed choice at the first other row
// that applies to the command, so such a row among them would split the choice in two.
constexpr OptionRow OPTIONS[] = {
    {Option::Plugin, "--plugin", "PATH", INFO | RUN | REPLAY, false,
     "the plugin library; by default the one built beside corvane-host,\n"
     "or the one installed with it, in "},  // the installed folder follows
    {Option::Provider, "--provider", "FILE", RUN, true,
     "the provider: the JSON value stored under \"model_proxy:provider\"\n"
     "(null stores a null entry); '-' reads standard input"},
    {Option::ProviderJson, "--provider-json", "TEXT", RUN, true,
     "the same, given on the command line"},
    {Option::NoProvider, "--no-provider", "", RUN, true, "store no provider"},
    {Option::Strict, "--strict", "", REPLAY, false, "replay: exit 1 unless every line succeeded"},
};

// The line break right after the opening parenthesis leaves a blank line below the usage forms,
// and the one at the end lets the first option row start on a line of its own.
constexpr std::string_view DESCRIPTION = R"(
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
)";

// Starts without a line break, since the last option row has already ended its line. The texts of
// these two entries are aligned by hand to column 24, so they must be moved when HELP_COLUMN
// changes.
constexpr std::string_view AFTER_OPTIONS = R"(  --version             print corvane-host's version
  BODY_FILE             the upstream body; '-' reads standard input
Without a provider option, run stores the bundled example provider; without BODY_FILE, the
upstream body is the bundled example answer (both are examples/ of the source tree).

exit status:
)";

// The column where --help's texts start.
constexpr std::size_t HELP_COLUMN = 24;

// Only a whole name matches, so an abbreviation such as --prov is unknown. The pointer leads into
// the constant table and stays valid; null means that no row has the name.
const OptionRow* find_option(std::string_view name) {
  for (const OptionRow& row : OPTIONS)
    if (row.name == name) return &row;
  return nullptr;
}

std::string_view command_name(Command command) {
  switch (command) {
    case Command::Info:
      return "info";
    case Command::Run:
      return "run";
    case Command::Replay:
      return "replay";
  }
  return "";
}

// For example, --strict carries mask 4, and 4 & 2 is 0 for Run, while --plugin carries 1 | 2 | 4 =
// 7 and passes for each command.
bool applies(const OptionRow& row, Command command) {
  return (row.commands & (1u << static_cast<unsigned>(command))) != 0;
}

std::string option_with_value(const OptionRow& row) {
  std::string text(row.name);
  if (!row.value.empty()) text.append(" ").append(row.value);
  return text;
}

// One usage line: the command, its options (those that give the provider as one choice) and
// its operands.
std::string usage_line(Command command, std::string_view operands) {
  std::string line = "corvane-host " + std::string(command_name(command));
  std::string providers;
  // For run, --plugin is written at once, the three provider rows gather into "--provider FILE |
  // --provider-json TEXT | --no-provider", and --strict is skipped.
  for (const OptionRow& row : OPTIONS) {
    if (!applies(row, command)) continue;
    if (row.provider) {
      providers += providers.empty() ? "" : " | ";
      providers += option_with_value(row);
      continue;
    }
    // A pending provider choice is written before this row's own text, which keeps the table's
    // order, and cleared so that it is not written again below.
    if (!providers.empty()) {
      line += " [" + providers + "]";
      providers.clear();
    }
    line += " [" + option_with_value(row) + "]";
  }
  // A choice still pending when the rows run out is written here. That is the case for run,
  // because the --strict row after its providers does not apply and never reaches the step above.
  if (!providers.empty()) line += " [" + providers + "]";
  if (!operands.empty()) line.append(" ").append(operands);
  return line;
}

// Looks at the finished Options, because an operand and the option it clashes with may come in
// either order.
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
      // Standard input can be read to its end only once, so it cannot serve both. The source is
      // compared as well as the argument because "-" after --provider-json is JSON text, not a
      // name for standard input.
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

// The first argument picks the command, the loop reads the rest against the table, and
// check_operands judges the operands last. Values and operands are copied into strings, so the
// result does not depend on the views in args.
Result<Options, std::string> parse_command_line(const std::vector<std::string_view>& args) {
  if (args.empty()) return unexpected(std::string("no command given"));
  // Must come before the command is matched, or a leading --help would be refused as an option
  // that stands before its command.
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
    // A lone "-" is an operand, as it names standard input, and so is an empty argument. After
    // "--" everything is one: "run -- --x" gives the operand "--x", and a second "--" is kept as
    // an operand too.
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      options.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // These two have no row in the table, so they must be caught before the lookup. Reading goes
    // from left to right: an error in an earlier argument is reported even when --help follows.
    if (auto alone = help_or_version(arg)) return *alone;
    // --name VALUE or --name=VALUE
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only the first '=' splits, so "--plugin=a=b" gives the value "a=b". "--plugin=" gives an
    // inline value that is empty, which differs from having none: the next argument is then not
    // taken.
    if (std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      inline_value = arg.substr(equals + 1);
    }
    const OptionRow* row = find_option(name);
    if (row == nullptr) return unexpected("unknown option " + in_quotes(name));
    if (!applies(*row, options.command))
      return unexpected("option " + std::string(name) + " does not apply to " + command);

    std::string value;
    if (!row->value.empty()) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, which lets "--provider -" work; it
        // also means that "--plugin --help" reads "--help" as the path. Advancing i keeps the loop
        // from reading the value again.
        value = args[++i];
      } else {
        return unexpected("option " + std::string(name) + " needs a value");
      }
      // The two options that name a file refuse an empty value here, whereas an empty
      // --provider-json is passed on as text.
      if (value.empty() && row->option != Option::ProviderJson)
        return unexpected("option " + std::string(name) + " needs a non-empty value");
    } else if (inline_value) {
      return unexpected("option " + std::string(name) + " takes no value");
    }

    if (row->provider) {
      // A second provider option is refused even when it repeats the first, so source and argument
      // come from the same option.
      if (provider_given)
        return unexpected(std::string("give one of --provider, --provider-json and --no-provider"));
      provider_given = true;
      // For --no-provider the value is empty at this point. The provider cases below set only the
      // source, and --plugin, which is no provider row, still finds its value unmoved.
      options.provider_argument = std::move(value);
    }
    switch (row->option) {
      case Option::Plugin:
        // A second --plugin is an error, while a repeated --strict merely sets the same flag
        // again.
        if (options.plugin) return unexpected(std::string("option --plugin given twice"));
        options.plugin = std::move(value);
        break;
      case Option::Strict:
        options.strict = true;
        break;
      case Option::Provider:
        options.provider_source = ProviderSource::File;
        break;
      case Option::ProviderJson:
        options.provider_source = ProviderSource::Text;
        break;
      case Option::NoProvider:
        options.provider_source = ProviderSource::None;
        break;
    }
  }

  auto operands = check_operands(options);
  if (!operands) return unexpected(std::move(operands.error()));
  return options;
}

std::string usage_text() {
  // One line for each form, "Usage:" and then "or:", which help2man makes the synopsis of.
  std::string text = "Usage: " + usage_line(Command::Info, "") + "\n";
  text += "  or:  " + usage_line(Command::Run, "[BODY_FILE | -]") + "\n";
  text += "  or:  " + usage_line(Command::Replay, "FILE | -") + "\n";
  text += "  or:  corvane-host --help | --version\n";
  text += DESCRIPTION;
  for (const OptionRow& row : OPTIONS) {
    std::string head = "  " + option_with_value(row);
    // Leaves at least two spaces after the head. The longest one, "  --provider-json TEXT", has 22
    // characters and so just reaches column 24; a longer head would push its first line of text to
    // the right of the lines below it.
    head.resize(std::max(head.size() + 2, HELP_COLUMN), ' ');
    text += head;
    for (char c : row.help) {
      text += c;
      if (c == '\n') text.append(HELP_COLUMN, ' ');
    }
    // The help text of this row ends in "in " and is completed here, before the line break.
    if (row.option == Option::Plugin) text += installed_plugin_folder_shown();
    text += '\n';
  }
  text += AFTER_OPTIONS;
  text += exit_status_help();
  return text;
}

}  // namespace corvane::host
