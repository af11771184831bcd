// corvane-host's command line read into Options, as a table: what each accepted line sets, and
// the message for each line that is refused.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

// GoogleTest finds this by argument-dependent lookup when it prints an Options in a failed
// comparison. It has to stay in corvane::host itself, because that lookup does not follow into the
// unnamed namespace below. An absent plugin prints as "(none)".
void PrintTo(const Options& options, std::ostream* out) {
  *out << "{command " << static_cast<int>(options.command) << ", plugin "
       << options.plugin.value_or("(none)") << ", provider " << static_cast<int>(options.provider_source)
       << " '" << options.provider_argument << "', operands";
  // Each operand gets its own quotes, so an empty operand or one with a space stays visible in a
  // failure message.
  for (const std::string& operand : options.operands) *out << " '" << operand << "'";
  *out << ", strict " << options.strict << ", help " << options.help << ", version "
       << options.version << "}";
}

namespace {

// Options from a few fields, the rest as parse_command_line leaves them.
Options make(Command command, std::vector<std::string> operands = {}) {
  // Starts from a default-constructed Options and sets two fields, so an expected value relies on
  // the struct's own defaults for everything a row does not mention.
  Options options;
  options.command = command;
  options.operands = std::move(operands);
  return options;
}

// Takes and returns Options by value so that calls nest inside a table row, as in
// strict(with_plugin(make(...), "p.so")).
Options with_plugin(Options options, std::string plugin) {
  options.plugin = std::move(plugin);
  return options;
}

// The argument stays empty for ProviderSource::None, which has nothing to name. For File it is the
// path or "-", and for Text the JSON text itself.
Options with_provider(Options options, ProviderSource source, std::string argument = {}) {
  options.provider_source = source;
  options.provider_argument = std::move(argument);
  return options;
}

Options strict(Options options) {
  options.strict = true;
  return options;
}

// Sets no command or provider. A line such as `run --no-provider --help` is therefore expected to
// come back equal to this, without the run command that preceded the flag.
Options help() {
  Options options;
  options.help = true;
  return options;
}

Options version() {
  Options options;
  options.version = true;
  return options;
}

// One command line without the program's name, and the complete Options expected from it rather
// than only the fields that changed.
struct Accepted {
  std::vector<std::string_view> args;
  Options options;
};

// The rows pair spellings that must agree, such as `--plugin p.so` with `--plugin=p.so`, and show
// where parsing stops: after `--`, "-x" and even a second "--" are plain operands.
TEST(ParseCommandLine, SetsWhatTheArgumentsSay) {
  const Accepted cases[] = {
      {{"info"}, make(Command::Info)},
      {{"info", "--plugin", "p.so"}, with_plugin(make(Command::Info), "p.so")},
      {{"info", "--plugin=p.so"}, with_plugin(make(Command::Info), "p.so")},
      {{"run"}, make(Command::Run)},
      {{"run", "-"}, make(Command::Run, {"-"})},
      {{"run", "body.json", "--plugin", "p.so"},
       with_plugin(make(Command::Run, {"body.json"}), "p.so")},
      {{"run", "--provider", "p.json"},
       with_provider(make(Command::Run), ProviderSource::File, "p.json")},
      {{"run", "--provider=-", "b.json"},
       with_provider(make(Command::Run, {"b.json"}), ProviderSource::File, "-")},
      {{"run", "--provider-json", "null"},
       with_provider(make(Command::Run), ProviderSource::Text, "null")},
      // Empty text is given, and then refused as JSON, not as a missing value.
      {{"run", "--provider-json="}, with_provider(make(Command::Run), ProviderSource::Text, "")},
      // A value that starts with '=' keeps it after the first one.
      {{"run", "--provider-json=={}"},
       with_provider(make(Command::Run), ProviderSource::Text, "={}")},
      {{"run", "--no-provider"}, with_provider(make(Command::Run), ProviderSource::None)},
      {{"run", "--", "-x"}, make(Command::Run, {"-x"})},
      {{"run", "--", "--"}, make(Command::Run, {"--"})},
      {{"replay", "-"}, make(Command::Replay, {"-"})},
      {{"replay", "--strict", "t.jsonl"}, strict(make(Command::Replay, {"t.jsonl"}))},
      {{"replay", "t.jsonl", "--plugin", "p.so", "--strict"},
       strict(with_plugin(make(Command::Replay, {"t.jsonl"}), "p.so"))},
      {{"--help"}, help()},
      {{"-h"}, help()},
      {{"--version"}, version()},
      // --help and --version win wherever they come, before the rest is checked.
      {{"run", "--no-provider", "--help"}, help()},
      {{"replay", "--version"}, version()},
      {{"info", "extra", "-h"}, help()},
      {{"--help", "--bogus"}, help()},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto options = parse_command_line(c.args);
    // The result must be checked before it is dereferenced below. A refused line ends the whole
    // test here, so the rows after it do not run.
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(*options, c.options);
  }
}

// The message is the parser's bare text. The program's name before it and the pointer to --help
// after it are added outside the parser.
struct Refused {
  std::vector<std::string_view> args;
  std::string_view message;
};

// Several rows break off at the first thing wrong, so they also fix the wording for near misses:
// `--bogus=1` is reported without its value, and `--provider` with an empty value is told apart
// from `--plugin` with none at all.
TEST(ParseCommandLine, RefusesWithAMessage) {
  const Refused cases[] = {
      {{}, "no command given"},
      {{"convert"}, "unknown command 'convert'"},
      {{"--plugin", "x", "run"}, "a command must come before '--plugin'"},
      {{"run", "--bogus"}, "unknown option '--bogus'"},
      {{"run", "--bogus=1"}, "unknown option '--bogus'"},
      {{"run", "-x"}, "unknown option '-x'"},
      {{"run", "a", "b"}, "run takes one body file at most, got 'b'"},
      {{"run", "--plugin"}, "option --plugin needs a value"},
      {{"run", "--plugin="}, "option --plugin needs a non-empty value"},
      {{"run", "--provider", ""}, "option --provider needs a non-empty value"},
      {{"run", "--plugin", "a", "--plugin", "b"}, "option --plugin given twice"},
      {{"run", "--no-provider", "--provider-json", "null"},
       "give one of --provider, --provider-json and --no-provider"},
      {{"run", "--provider", "a", "--provider", "b"},
       "give one of --provider, --provider-json and --no-provider"},
      {{"run", "--provider", "-", "-"}, "standard input cannot be both the provider and the body"},
      {{"run", "--no-provider=yes"}, "option --no-provider takes no value"},
      {{"run", "--strict"}, "option --strict does not apply to run"},
      {{"replay", "--strict=yes", "-"}, "option --strict takes no value"},
      {{"info", "--no-provider"}, "option --no-provider does not apply to info"},
      {{"info", "--strict"}, "option --strict does not apply to info"},
      {{"info", "extra"}, "info takes no operand, got 'extra'"},
      {{"replay"}, "replay needs a file of recorded traffic, or - for standard input"},
      {{"replay", "--strict"}, "replay needs a file of recorded traffic, or - for standard input"},
      {{"replay", "a", "b"}, "replay takes one file, got 'b'"},
      {{"replay", "--provider", "p", "-"}, "option --provider does not apply to replay"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto options = parse_command_line(c.args);
    // Reading the error is valid only for a refused line, so an accepted one must end the test
    // before the comparison.
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error(), c.message);
  }
}

}  // namespace
}  // namespace corvane::host
