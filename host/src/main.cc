// corvane-host: plays the gateway host's side for one plugin library, from the command line:
// `info` prints its descriptor, `run` converts one upstream answer, `replay` runs recorded
// traffic a line at a time.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "bundled_examples.h"
#include "corvane/host/loader.h"
#include "corvane/json/reader.h"
#include "corvane/json/writer.h"
#include "corvane/result.h"
#include "replay.h"
#include "request.h"

namespace corvane::host {
namespace {

// The exit statuses, the input and usage ones after sysexits.h.
enum ExitStatus : int {
  EXIT_SUCCEEDED = 0,
  EXIT_FAILED = 1,        // the execution's error result
  EXIT_FATAL = 2,         // the execution was abandoned
  EXIT_USAGE = 64,        // the command line is wrong
  EXIT_DATA = 65,         // a provider file that is not JSON
  EXIT_NO_INPUT = 66,     // an input that cannot be read
  EXIT_UNAVAILABLE = 69,  // the plugin cannot be loaded
  EXIT_SOFTWARE = 70,     // the tool itself is broken (a bundled example that does not parse)
  EXIT_IO = 74,           // the output cannot be written
};

constexpr std::string_view USAGE = R"(usage: corvane-host info [--plugin PATH]
       corvane-host run [--plugin PATH] [--provider FILE | --provider-json TEXT | --no-provider]
                        [BODY_FILE | -]
       corvane-host replay [--plugin PATH] FILE | -
       corvane-host --help

Plays the gateway host's side for a response-converter plugin: loads the library, fills a
request's context, drives the plugin's task once and prints what the gateway would send on.

commands:
  info     print the plugin's name, version, description and default configuration
  run      convert one upstream answer; print the body the gateway would send (the converted
           body when the plugin stored one, else the upstream body unchanged)
  replay   run each line of recorded traffic, {"provider": <value>, "body_base64": "<base64>"}
           (or "body": "<text>"; a missing "provider" stores no entry, a missing body leaves the
           context without one), and print one line for each:
           {"outcome":"succeeded","converted_body":<string, or null when left alone>}
           (or "converted_body_base64" for a body that is not UTF-8),
           {"outcome":"failed"|"fatal"|"invalid_input","message":"<text>"}

options:
  --plugin PATH         the plugin library; by default the one built beside corvane-host,
                        or ../lib/corvane/ from its folder when installed
  --provider FILE       the provider: the JSON value stored under "model_proxy:provider"
                        (null stores a null entry); '-' reads standard input
  --provider-json TEXT  the same, given on the command line
  --no-provider         store no provider
  BODY_FILE             the upstream body; '-' reads standard input
Without a provider option, run stores the bundled example provider; without BODY_FILE, the
upstream body is the bundled example answer (both are examples/ of the source tree).

exit status:
  0 success; 1 the plugin reported an error (printed as "error: <message>");
  2 the execution failed fatally ("fatal: <diagnostic>"); 64 bad usage;
  65 a provider file that is not JSON; 66 an input that cannot be read;
  69 the plugin cannot be loaded; 74 the output cannot be written
)";

// One line on standard error: `prefix`, then `message` byte for byte.
void print_error(std::string_view prefix, std::string_view message) {
  // The line is built whole and written with an explicit length, so a message that holds a NUL
  // byte is not cut short there.
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line += prefix;
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The tool's own complaint, "corvane-host: <message>"; returns `status`.
int report(int status, std::string_view message) {
  print_error("corvane-host: ", message);
  return status;
}

// Used for errors of parse_command_line and for a --provider-json text that does not parse; both
// end with status 64.
int usage_error(std::string_view message) {
  return report(EXIT_USAGE, std::string(message) + "; see 'corvane-host --help'");
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// ---- Input and output ----

// Owns a file descriptor and closes it when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // Descriptors 0 to 2 stay open, so an owner made for "-" does not close standard input, and a
    // negative value is ignored.
    if (fd_ > STDERR_FILENO) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Opens `path` for reading, or standard input for "-". The error is the system's text.
Result<int, std::string> open_input(const std::string& path) {
  if (path == "-") return STDIN_FILENO;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  return fd;
}

// Appends up to one chunk read from `fd` to `out`; 0 at the end of the input.
Result<std::size_t, std::string> read_chunk(int fd, std::string& out) {
  constexpr std::size_t CHUNK = 64 * 1024;
  const std::size_t old_size = out.size();
  // Makes room for a full chunk at the end, which is cut back to what arrived: with 10 bytes held
  // and 5 read, the size goes from 10 to 65546 and then to 15.
  out.resize(old_size + CHUNK);
  for (;;) {
    ssize_t count = ::read(fd, out.data() + old_size, CHUNK);
    if (count >= 0) {
      out.resize(old_size + static_cast<std::size_t>(count));
      return static_cast<std::size_t>(count);
    }
    // A read interrupted by a signal is tried again; another error restores the old size, so `out`
    // holds no filler bytes.
    if (errno != EINTR) {
      out.resize(old_size);
      return unexpected(std::string(std::strerror(errno)));
    }
  }
}

// The whole of a file, or of standard input for "-".
Result<std::string, std::string> read_input(const std::string& path) {
  auto fd = open_input(path);
  if (!fd) return unexpected(std::move(fd.error()));
  FileDescriptor owner(*fd);
  std::string bytes;
  // A short read does not mean the end, since a pipe may deliver its data in pieces; only a count
  // of 0 ends the loop.
  for (;;) {
    auto count = read_chunk(owner.get(), bytes);
    if (!count) return unexpected(std::move(count.error()));
    if (*count == 0) return bytes;
  }
}

// Splits an input into lines as it arrives, so that replay answers each line before the next
// one is read. A last line without a line feed is a line.
class LineReader {
 public:
  // Borrows the descriptor and does not close it, so the FileDescriptor in replay has to outlive
  // the reader.
  explicit LineReader(int fd) noexcept : fd_(fd) {}

  // The next line without its line feed; nothing at the end of the input.
  Result<std::optional<std::string>, std::string> next() {
    // Serves lines from the buffer first and reads only when it holds no complete one. The input
    // "a\nb" gives "a", then "b", then nothing; "a\n" gives "a" and no empty line after it. A
    // carriage return before the line feed stays in the line.
    for (;;) {
      std::size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(start_, end - start_);
        start_ = end + 1;
        return std::optional<std::string>(std::move(line));
      }
      // No line feed is left and the input has ended, so what remains, if anything, is the last
      // line.
      if (at_end_) {
        if (start_ == buffer_.size()) return std::optional<std::string>();
        std::string line = buffer_.substr(start_);
        start_ = buffer_.size();
        return std::optional<std::string>(std::move(line));
      }
      // Drops the lines already handed out before reading on, so the buffer keeps just the
      // unfinished line and does not grow with the whole input.
      buffer_.erase(0, start_);
      start_ = 0;
      auto count = read_chunk(fd_, buffer_);
      if (!count) return unexpected(std::move(count.error()));
      // The loop goes round once more after the end is seen, so that an unfinished last line is
      // still returned.
      at_end_ = *count == 0;
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the next line begins in `buffer_`
  bool at_end_ = false;
};

// Writes to standard output; false, with errno set, when it cannot.
bool write_out(std::string_view bytes) {
  // Success may only mean that the bytes are in stdio's buffer, so callers follow it with fflush
  // to learn of a full disk or a closed pipe.
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

// Call it straight after the failed write or flush, while errno still describes that failure.
int output_error() {
  return report(EXIT_IO, "cannot write to standard output: " + std::string(std::strerror(errno)));
}

// ---- The command line ----

enum class Command { Info, Run, Replay };

enum class ProviderSource {
  Bundled,  // the bundled example provider
  File,     // --provider FILE
  Text,     // --provider-json TEXT
  None,     // --no-provider
};

// The defaults are those of a bare `run`: default plugin, bundled provider and, with no operand,
// the bundled body. When `help` is set, parsing stopped early and the other members may be
// incomplete.
struct Options {
  Command command = Command::Run;
  std::optional<std::string> plugin;
  ProviderSource provider_source = ProviderSource::Bundled;
  std::string provider_argument;  // the file or the text
  std::vector<std::string> operands;
  bool help = false;
};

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

// Reads the command line; the error is a usage message.
Result<Options, std::string> parse_command_line(const std::vector<std::string_view>& args) {
  Options options;
  // The arguments start after the program's name, so args[0] is the command, and it must come
  // before the options.
  if (args.empty()) return unexpected(std::string("no command given"));
  if (args[0] == "--help" || args[0] == "-h") {
    options.help = true;
    return options;
  }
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
    // A lone "-" is an operand, meaning standard input. After "--" each argument is one, which
    // allows a file name that begins with a dash.
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      options.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Help wins over whatever follows it, but an error in an earlier argument has already been
    // returned.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }
    // --name VALUE or --name=VALUE
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only the first '=' splits, so --provider-json={"a":"b=c"} keeps the second one in its value.
    if (std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      inline_value = arg.substr(equals + 1);
    }
    const bool takes_value =
        name == "--plugin" || name == "--provider" || name == "--provider-json";
    const bool known = takes_value || name == "--no-provider";
    // --plugin goes with each command, the provider options with run alone; replay takes its
    // provider from each recorded line.
    const bool allowed = name == "--plugin" || (known && options.command == Command::Run);
    // Tested before `allowed`, so a misspelt option is called unknown and not said to be out of
    // place for the command.
    if (!known) return unexpected("unknown option " + in_quotes(name));
    if (!allowed)
      return unexpected("option " + std::string(name) + " does not apply to " + command);

    std::string value;
    if (takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, which lets "--provider -" name standard
        // input, and steps over it so that it is not read again as an operand.
        value = args[++i];
      } else {
        return unexpected("option " + std::string(name) + " needs a value");
      }
      // An empty path cannot name a file. An empty --provider-json passes, and the JSON parser in
      // run judges it.
      if (value.empty() && name != "--provider-json")
        return unexpected("option " + std::string(name) + " needs a non-empty value");
    } else if (inline_value) {
      return unexpected("option " + std::string(name) + " takes no value");
    }

    if (name == "--plugin") {
      if (options.plugin) return unexpected(std::string("option --plugin given twice"));
      options.plugin = std::move(value);
      continue;
    }
    // One flag covers the three provider options, so giving the same one twice is refused as well
    // as mixing them.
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
    // Empty for --no-provider, which cannot have a value by this point.
    options.provider_argument = std::move(value);
  }

  // The counts are settled here, after the options, so that replay may use operands[0] without a
  // test and run needs only to look for an empty list.
  const std::size_t operands = options.operands.size();
  switch (options.command) {
    case Command::Info:
      if (operands != 0)
        return unexpected("info takes no operand, got " + in_quotes(options.operands[0]));
      break;
    case Command::Run:
      if (operands > 1)
        return unexpected("run takes one body file at most, got " + in_quotes(options.operands[1]));
      // Standard input can be read to its end once; the second reader would find nothing and take
      // it for an empty document.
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
  return options;
}

// ---- The plugin ----

// The plugin built beside this program, or the installed one under ../lib/corvane/.
Result<std::filesystem::path, std::string> default_plugin_path() {
  std::error_code error;
  // Resolves the running program through /proc, which works however it was started, whether by
  // PATH, by a relative name or through a symbolic link.
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return unexpected("cannot find the folder of corvane-host (" + error.message() +
                      "); give the plugin with --plugin PATH");
  const std::filesystem::path folder = program.parent_path();
  std::filesystem::path beside = folder / CORVANE_DEFAULT_PLUGIN_NAME;
  // With the error_code overload a failed lookup does not throw; it counts as absent, and the next
  // place is tried.
  if (std::filesystem::exists(beside, error)) return beside;
  // A program in /usr/bin looks in /usr/lib/corvane; lexically_normal folds "bin/.." away so that
  // messages show the plain path.
  std::filesystem::path installed =
      (folder / ".." / "lib" / "corvane" / CORVANE_DEFAULT_PLUGIN_NAME).lexically_normal();
  if (std::filesystem::exists(installed, error)) return installed;
  return beside;  // so that the loader's message names where the plugin was expected
}

// The error is an exit status whose message has already been printed, so callers return it as it
// is and print nothing more.
Result<Plugin, int> load_plugin(const Options& options) {
  if (options.plugin) {
    auto plugin = Plugin::load(*options.plugin);
    if (!plugin) return unexpected(report(EXIT_UNAVAILABLE, plugin.error()));
    return std::move(*plugin);
  }
  auto path = default_plugin_path();
  if (!path) return unexpected(report(EXIT_UNAVAILABLE, path.error()));
  auto plugin = Plugin::load(*path);
  // The hint is added only for the default path: a user who gave --plugin has already chosen the
  // file.
  if (!plugin)
    return unexpected(report(EXIT_UNAVAILABLE,
                             plugin.error() + "; build the corvane target or give --plugin PATH"));
  return std::move(*plugin);
}

// ---- Commands ----

int info(const Options& options) {
  auto plugin = load_plugin(options);
  if (!plugin) return plugin.error();
  // Declared after `plugin`, so it is released first, while the library that filled it is still
  // loaded.
  Descriptor descriptor = plugin->info();
  std::string text;
  text += "name: ";
  text += plugin->name();
  text += "\nversion: ";
  text += descriptor.version();
  text += "\ndescription: ";
  text += descriptor.description();
  text += "\ndefault_config: ";
  // The serialized bytes are a temporary that lives to the end of this statement, long enough for
  // += to copy them.
  text += json::write_json_compact(descriptor.default_config()).view();
  text += "\n";
  if (!write_out(text) || std::fflush(stdout) != 0) return output_error();
  return EXIT_SUCCEEDED;
}

// Provider and body are read before the plugin is loaded, so an input problem is reported with its
// own status even if the plugin cannot be loaded either.
int run(const Options& options) {
  // An empty optional stores no entry at all, while the JSON text null stores an entry whose value
  // is null; the plugin is run under a different context for each.
  std::optional<json::JsonValue> provider;
  switch (options.provider_source) {
    case ProviderSource::Bundled: {
      auto value = json::parse_json(bundled::PROVIDER_JSON);
      if (!value)
        return report(EXIT_SOFTWARE,
                      "the bundled provider is not JSON: " + value.error().display());
      provider = std::move(*value);
      break;
    }
    case ProviderSource::Text: {
      auto value = json::parse_json(options.provider_argument);
      // The bad text is part of the command line, hence status 64; the same fault in a provider
      // file gives 65.
      if (!value) return usage_error("--provider-json is not JSON: " + value.error().display());
      provider = std::move(*value);
      break;
    }
    case ProviderSource::File: {
      auto text = read_input(options.provider_argument);
      if (!text)
        return report(EXIT_NO_INPUT, "cannot read provider file " +
                                         in_quotes(options.provider_argument) + ": " +
                                         text.error());
      auto value = json::parse_json(*text);
      if (!value)
        return report(EXIT_DATA, "provider file " + in_quotes(options.provider_argument) +
                                     " is not JSON: " + value.error().display());
      provider = std::move(*value);
      break;
    }
    case ProviderSource::None:
      break;
  }

  // `body` is only a view, and it is still needed after the run when the body is sent on
  // unchanged, so its storage is declared out here and not inside the branch below.
  std::string body_storage;
  std::string_view body = bundled::UPSTREAM_ANSWER_JSON;
  if (!options.operands.empty()) {
    const std::string& path = options.operands[0];
    auto bytes = read_input(path);
    if (!bytes) {
      const std::string source = path == "-" ? std::string("the body from standard input")
                                             : "body file " + in_quotes(path);
      return report(EXIT_NO_INPUT, "cannot read " + source + ": " + bytes.error());
    }
    body_storage = std::move(*bytes);
    body = body_storage;
  }

  auto plugin = load_plugin(options);
  if (!plugin) return plugin.error();
  RequestOutcome outcome = run_request(*plugin, std::move(provider), body);
  switch (outcome.kind) {
    case RequestOutcome::Kind::Succeeded: {
      // An unset converted_body means that the plugin left the body alone, so the upstream's bytes
      // go out as they came. A converted body that is set but empty is sent as empty.
      std::string_view sent = outcome.converted_body ? outcome.converted_body->view() : body;
      if (!write_out(sent) || std::fflush(stdout) != 0) return output_error();
      return EXIT_SUCCEEDED;
    }
    case RequestOutcome::Kind::Failed:
      print_error("error: ", outcome.message);
      return EXIT_FAILED;
    case RequestOutcome::Kind::Fatal:
      print_error("fatal: ", outcome.message);
      return EXIT_FATAL;
  }
  // Reached only if the kind is none of the three enumerators; it counts as an abandoned run.
  return EXIT_FATAL;
}

int replay(const Options& options) {
  const std::string& path = options.operands[0];
  const std::string source =
      path == "-" ? std::string("standard input") : "replay file " + in_quotes(path);
  // Opened before the plugin is loaded, so an unreadable file ends with status 66 without running
  // plugin code.
  auto fd = open_input(path);
  if (!fd) return report(EXIT_NO_INPUT, "cannot read " + source + ": " + fd.error());
  FileDescriptor input(*fd);

  // One plugin serves the whole input, so state it keeps in its object carries over from line to
  // line, as it would in a gateway.
  auto plugin = load_plugin(options);
  if (!plugin) return plugin.error();

  LineReader lines(input.get());
  std::uint64_t line_number = 0;
  for (;;) {
    auto line = lines.next();
    // A read error in mid-input ends the run, but the answers already written stay valid, as each
    // was flushed on its own.
    if (!line) return report(EXIT_NO_INPUT, "cannot read " + source + ": " + line.error());
    if (!*line) break;
    ++line_number;
    if (is_blank_line(**line)) continue;

    std::string answer;
    auto request = read_replay_line(**line);
    // A line that cannot be read gets its own answer and the loop goes on, so each non-blank line
    // yields one output line, in order.
    if (!request) {
      answer =
          invalid_input_line("input line " + std::to_string(line_number) + ": " + request.error());
    } else {
      std::optional<std::string_view> body;
      // A missing body leaves the optional empty, which differs from an empty text. The view
      // points into `request`, which lives until the run and its answer are done.
      if (request->upstream_body) body = *request->upstream_body;
      RequestOutcome outcome = run_request(*plugin, std::move(request->provider), body);
      switch (outcome.kind) {
        case RequestOutcome::Kind::Succeeded:
          answer = succeeded_line(outcome.converted_body);
          break;
        case RequestOutcome::Kind::Failed:
          answer = failed_line(outcome.message);
          break;
        case RequestOutcome::Kind::Fatal:
          answer = fatal_line(outcome.message);
          break;
      }
    }
    answer += '\n';
    // Each answer goes out at once, so that a caller can feed the next line after reading it.
    if (!write_out(answer) || std::fflush(stdout) != 0) return output_error();
  }
  // The status tells only that the input was processed to its end; failed, fatal and invalid lines
  // also end in 0, and a caller must look at their "outcome".
  return EXIT_SUCCEEDED;
}

int main(const std::vector<std::string_view>& args) {
  auto options = parse_command_line(args);
  if (!options) return usage_error(options.error());
  // Tested before the command, since with a bare --help the command still has its default, run.
  // Help that was asked for goes to standard output, while usage errors go to standard error.
  if (options->help) {
    if (!write_out(USAGE) || std::fflush(stdout) != 0) return output_error();
    return EXIT_SUCCEEDED;
  }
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
  std::vector<std::string_view> args;
  // Starts at 1 to leave out the program's name. The views need no copies, because argv lasts as
  // long as the program, and with argc 0 the list is simply empty.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return corvane::host::main(args);
}
