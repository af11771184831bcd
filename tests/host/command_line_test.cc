// corvane-host as its users meet it: the built program run as a child process, its exit status,
// standard output and standard error compared exactly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "exit_status.h"
#include "corvane/host/loader.h"
#include "corvane/json/reader.h"
#include "corvane/json/writer.h"
#include "corvane/version.h"
#include "text_cases.h"

// The fixture gives a test its own folder and a way to start the tool: arguments, standard input
// and a fixed clock go in, exit status and captured text come out. Most tests are tables of cases
// handed to `check`, which runs them one after another and matches all three results. Expected
// answers are rebuilt from the example files, so they follow the examples when those change. Tests
// of unusual outputs first point the fixture's output members at a device, a pipe or a terminal
// and then run the tool as usual. A few tests compare documentation with the tool's own list of
// exit statuses instead.
extern char** environ;

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using testing::Eq;
using testing::HasSubstr;
using testing::StartsWith;

// The build defines these macros as string literals. They are kept as std::string so that the
// tests can join them with `+` into paths and expected messages.
const std::string TOOL = CORVANE_HOST_TOOL;
const std::string PLUGIN = CORVANE_PLUGIN;
const std::string CLOCK_PLUGIN = CORVANE_TEST_CLOCK_PLUGIN;  // reads CORVANE_TEST_CLOCK_SECONDS
const std::string EXAMPLES = CORVANE_EXAMPLES;
const std::string README = CORVANE_README;
const std::string MAN_PAGE = CORVANE_MAN_PAGE;  // corvane-host.1 as configured for the install
const std::string INSTALLED_PLUGIN_DIR = CORVANE_INSTALLED_PLUGIN_DIR;  // from the tool's folder

// The same number stands as text in the default clock of `RunCase` and of `run`. All three must
// change together, or `example_answer(CLOCK)` no longer matches what the tool prints.
constexpr std::uint64_t CLOCK = 1715944800;  // what the test plugin's clock reads
constexpr std::string_view DESCRIPTION = "Tovaro平台模型接口响应适配";
// Starts with the semicolon and ends with the line feed, so it can follow a usage message directly
// and complete the expected line.
constexpr std::string_view SEE_HELP = "; see 'corvane-host --help'\n";

// The file is opened at its end, so the first position asked for is its size. A file that cannot
// be opened gives -1, which records a failure and returns an empty string; an empty file gives 0
// and is no failure.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  EXPECT_TRUE(in && size >= 0) << "cannot read " << path;
  if (!in || size < 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // The stream still stands at the end after the size was taken, so without this the read would
  // get nothing. A read that yields fewer bytes than `size` sets the stream's fail state, which
  // the check after it reports.
  in.seekg(0);
  in.read(bytes.data(), size);
  EXPECT_TRUE(in) << "cannot read " << path;
  return bytes;
}

// An existing file of that name is replaced. ASSERT_TRUE leaves only this function, so after a
// failed write the calling test still goes on, with the failure recorded.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out) << "cannot write " << path;
}

// The converted answer for the example's image at `created`, as the plugin writes it.
std::string example_answer(std::uint64_t created) {
  // The image address is taken from the example and not written out here. The EXPECT calls record
  // a failure in the calling test, and an example that is not JSON yields an empty answer.
  auto document = json::parse_json(read_file(EXAMPLES + "/upstream_answer.json"));
  EXPECT_TRUE(document);
  if (!document) return {};
  const json::JsonValue& choice = (*document)["output"]["choices"][std::size_t{0}];
  const json::JsonValue& image = choice["message"]["content"][std::size_t{0}]["image"];
  EXPECT_TRUE(image.is_string());
  // The result is compared byte for byte, so the order of the members and the lack of spaces
  // matter. The image goes through the JSON writer, which restores its quotes and escapes; with
  // `created` 5 the text starts `{"created":5,"data":[{"url":`.
  return R"({"created":)" + std::to_string(created) + R"(,"data":[{"url":)" +
         std::string(json::write_json_compact(image).view()) + "}]}";
}

// The status stays -1 when the program could not be started or waited for; a failure has been
// recorded by then and both texts are empty.
struct ToolResult {
  int status = -1;  // the exit status, or minus the signal that ended the program
  std::string out;
  std::string err;
};

// Cases are written as plain lists in this order. The clock comes last because it alone has a
// default worth leaving out; it is text, so that a case can also give a value such as "-1".
struct RunCase {
  std::string name;
  std::vector<std::string> args;
  std::string input;  // standard input
  int status;
  testing::Matcher<const std::string&> out;
  testing::Matcher<const std::string&> err;
  std::string clock = "1715944800";
};

// A fresh folder per test for inputs and captured outputs.
class CorvaneHost : public testing::Test {
 protected:
  // mkdtemp writes the folder's real name over the six X's, so it needs a writable string, and
  // `dir_` can be set only after it. A test that wants another destination changes `out_` or
  // `err_` in its body, after these defaults are in place.
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "corvane-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    out_ = dir_ / "stdout";
    err_ = dir_ / "stderr";
  }
  // The overload with an error code does not throw for a file system error, so a folder that
  // cannot be removed does not fail a test that has passed.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A second call with the same name overwrites the first file. The names "stdin", "stdout" and
  // "stderr" are taken by `run`, so a test's own inputs need others.
  fs::path file(std::string_view name, std::string_view bytes) {
    fs::path path = dir_ / name;
    write_file(path, bytes);
    return path;
  }

  // Runs `program` with `args`, `input` as its standard input and CORVANE_TEST_CLOCK_SECONDS set
  // to `clock`, and waits for it.
  ToolResult run(const std::vector<std::string>& args, std::string_view input = {},
                 std::string_view clock = "1715944800", const std::string& program = TOOL) {
    // The input is a complete file before the program starts. With a pipe the test would have to
    // feed it while the program runs, and could block on a program that does not read.
    const fs::path in = file("stdin", input);

    // The program's path becomes the first argument, as by convention. `argv` only points into
    // these strings, so `arguments` must not grow or go away between filling `argv` and the spawn;
    // the null pointer ends the list.
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The wanted clock is put in first and an inherited entry of the same name is left out, so the
    // child sees one value for it. All other variables are passed on. As with `argv`, the pointers
    // in `envp` depend on the strings staying where they are.
    std::vector<std::string> environment{"CORVANE_TEST_CLOCK_SECONDS=" + std::string(clock)};
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!std::string_view(*entry).starts_with("CORVANE_TEST_CLOCK_SECONDS="))
        environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The redirections are carried out in the child in the order they are added, so the test's own
    // standard streams stay as they are.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    // A descriptor set by the test takes precedence over `out_`. For a path, O_TRUNC empties what
    // the previous run left, which matters because `check` runs many cases in one folder.
    if (stdout_fd_ >= 0)
      posix_spawn_file_actions_adddup2(&actions, stdout_fd_, STDOUT_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program starts with SIGPIPE's default action whatever this test's is, as from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    // The signal set has no effect without this flag. An ignored signal stays ignored in a program
    // started from this process, so the reset has to be asked for.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and need not set errno, which is why the message
    // below is made from `spawned`.
    int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ToolResult result;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
      return result;
    }
    int status = 0;
    // A signal that reaches the test can interrupt the wait with EINTR before the child has ended,
    // so the call is repeated; any other error gives up.
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        return result;
      }
    }
    // An exit with 66 gives 66, and an end by SIGPIPE, signal 13 on Linux, gives -13. A crash is
    // thus never mistaken for one of the expected statuses, none of which is negative.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // Output is read back only from the folder's own files. Reading /dev/full would never come to
    // an end, and text sent to a terminal is for the test to collect. In those runs `out` or `err`
    // is empty whatever the program wrote.
    if (stdout_fd_ < 0 && out_ == dir_ / "stdout") result.out = read_file(out_);
    if (err_ == dir_ / "stderr") result.err = read_file(err_);
    return result;
  }

  // Runs each case and compares its exit status and both outputs.
  void check(const std::vector<RunCase>& cases) {
    // The comparisons are EXPECT, so one wrong case does not hide the rest, and the trace names
    // the case that failed. The cases share the folder, each run replacing the files of the one
    // before.
    for (const RunCase& c : cases) {
      SCOPED_TRACE(c.name);
      ToolResult result = run(c.args, c.input, c.clock);
      EXPECT_EQ(result.status, c.status);
      EXPECT_THAT(result.out, c.out);
      EXPECT_THAT(result.err, c.err);
    }
  }

  fs::path dir_;
  fs::path out_;        // where the program's standard output goes
  // The test that sets it owns it: `run` only duplicates it into the child and does not close it,
  // so it can serve several runs.
  int stdout_fd_ = -1;  // or this descriptor, when it is one
  fs::path err_;        // where its standard error goes
};


// A provider with the given API URL, in the keyed form.
std::string provider_json(std::string_view api_url) {
  // The URL is put in as it stands, without JSON escaping, so it must hold no quote, backslash or
  // control character.
  return R"({"name":"p","api_url":")" + std::string(api_url) + R"(","weight":1})";
}

// A provider is converted for when its URL is this path alone or a host followed by it. With
// `?async=1` after it, the provider counts as another endpoint's and the body is passed through.
constexpr std::string_view PATH = "/api/v1/services/aigc/multimodal-generation/generation";

// Two outcomes are told apart here: a matching provider gives the converted answer, any other
// endpoint's gives the body back unchanged, and both exit with 0. The sources vary between bundled
// example, file, option text and standard input, and must not change the result.
TEST_F(CorvaneHost, RunPrintsTheBodyTheGatewayWouldSend) {
  const std::string answer = example_answer(CLOCK);
  const std::string upstream = read_file(EXAMPLES + "/upstream_answer.json");
  const std::string other = EXAMPLES + "/provider_other_endpoint.json";
  // The image holds an escaped quote and an escaped é. The answer must keep the quote escaped but
  // carry é as its two UTF-8 bytes, C3 A9, which shows that the string is decoded and written
  // anew.
  const std::string odd_image =
      R"({"output":{"choices":[{"message":{"content":[{"image":"a\"b\u00e9"}]}}]}})";
  // The spaces, including the one at the end, and the final line feed would be lost if the body
  // were parsed and written again. They must come back as they were.
  const std::string small_answer =
      R"({"output": {"choices": [{"message": {"content": [{"image": "x"}]}}]}} )" "\n";
  // In the clock case, 4294967301 is 2^32 + 5, so the low 32 bits leave `created` as 5.
  check({
      {"the bundled example", {"run", "--plugin", CLOCK_PLUGIN}, "", 0, Eq(answer), Eq("")},
      {"the example files",
       {"run", "--plugin", CLOCK_PLUGIN, "--provider", EXAMPLES + "/provider.json",
        EXAMPLES + "/upstream_answer.json"},
       "", 0, Eq(answer), Eq("")},
      {"the body from standard input", {"run", "--plugin=" + CLOCK_PLUGIN, "-"}, upstream, 0,
       Eq(answer), Eq("")},
      {"a provider given as text whose URL is the path alone",
       {"run", "--plugin", CLOCK_PLUGIN, "--provider-json", provider_json(PATH), "-"}, odd_image, 0,
       Eq("{\"created\":1715944800,\"data\":[{\"url\":\"a\\\"b\xC3\xA9\"}]}"), Eq("")},
      {"the provider from standard input",
       {"run", "--plugin", CLOCK_PLUGIN, "--provider", "-", EXAMPLES + "/upstream_answer.json"},
       read_file(EXAMPLES + "/provider.json"), 0, Eq(answer), Eq("")},
      {"the low 32 bits of the clock", {"run", "--plugin", CLOCK_PLUGIN}, "", 0,
       Eq(example_answer(5)), Eq(""), "4294967301"},
      {"another endpoint's provider leaves the body alone",
       {"run", "--plugin", CLOCK_PLUGIN, "--provider", other}, "", 0, Eq(upstream), Eq("")},
      {"another endpoint's provider, a body from standard input",
       {"run", "--plugin", CLOCK_PLUGIN, "--provider", other, "-"}, small_answer, 0,
       Eq(small_answer), Eq("")},
      {"a query string after the path is another endpoint",
       {"run", "--plugin", CLOCK_PLUGIN, "--provider-json",
        provider_json("https://models.example.com" + std::string(PATH) + "?async=1")},
       "", 0, Eq(upstream), Eq("")},
  });
}

// Besides the messages, the cases fix the order of the checks. No provider with a broken body
// reports the provider, so that is looked at first. A broken body with another endpoint's provider
// still reports the body, so it is parsed before it is passed through.
TEST_F(CorvaneHost, RunReportsTheExecutionsErrorsAndExitsOne) {
  const std::string null_file = file("null.json", "null\n").string();
  const std::string matching = provider_json(PATH);
  check({
      {"no provider", {"run", "--plugin", CLOCK_PLUGIN, "--no-provider"}, "", 1, Eq(""),
       Eq("error: provider is not found\n")},
      {"a null provider file", {"run", "--plugin", CLOCK_PLUGIN, "--provider", null_file}, "", 1,
       Eq(""), Eq("error: provider is not found\n")},
      {"a null provider as text", {"run", "--plugin", CLOCK_PLUGIN, "--provider-json", "null"}, "",
       1, Eq(""), Eq("error: provider is not found\n")},
      {"no provider and a broken body",
       {"run", "--plugin", CLOCK_PLUGIN, "--no-provider", EXAMPLES + "/broken_answer.json"}, "", 1,
       Eq(""), Eq("error: provider is not found\n")},
      {"a broken body", {"run", "--plugin", CLOCK_PLUGIN, EXAMPLES + "/broken_answer.json"}, "", 1,
       Eq(""), Eq("error: trailing comma at line 4 column 93\n")},
      {"a broken body and another endpoint's provider",
       {"run", "--plugin", CLOCK_PLUGIN, "--provider", EXAMPLES + "/provider_other_endpoint.json",
        EXAMPLES + "/broken_answer.json"},
       "", 1, Eq(""), Eq("error: trailing comma at line 4 column 93\n")},
      {"an empty body", {"run", "--plugin", CLOCK_PLUGIN, "-"}, "", 1, Eq(""),
       Eq("error: EOF while parsing a value at line 1 column 0\n")},
      {"no image", {"run", "--plugin", CLOCK_PLUGIN, "--provider-json", matching, "-"},
       R"({"output":{"choices":[{"message":{"content":[{"image":null}]}}]}})", 1, Eq(""),
       Eq("error: image field is not found\n")},
      {"a clock before 1970", {"run", "--plugin", CLOCK_PLUGIN}, "", 1, Eq(""),
       Eq("error: second time provided was later than self\n"), "-1"},
  });
}

// These providers are valid JSON of the wrong shape, so they get past the tool's own checks and
// are refused by the plugin. Text that is not JSON at all, such as `{`, is bad usage and exits
// with 64 instead.
TEST_F(CorvaneHost, RunReportsFatalFailuresAndExitsTwo) {
  check({
      {"a provider without weight",
       {"run", "--plugin", CLOCK_PLUGIN, "--provider", EXAMPLES + "/provider_invalid.json"}, "", 2,
       Eq(""),
       Eq("fatal: Failed to deserialize model provider value: "
          "Error(\"missing field `weight`\", line: 0, column: 0)\n")},
      {"a provider that is a number", {"run", "--plugin", CLOCK_PLUGIN, "--provider-json", "42"},
       "", 2, Eq(""),
       Eq("fatal: Failed to deserialize model provider value: "
          "Error(\"invalid type: integer `42`, expected struct Provider\", line: 0, column: 0)\n")},
  });
}

TEST_F(CorvaneHost, BadUsageExits64AndPointsToHelp) {
  // Builds the whole expected line, prefix and pointer to help included, so that extra text on
  // standard error fails the case as well.
  auto usage = [](std::string_view message) {
    return Eq("corvane-host: " + std::string(message) + std::string(SEE_HELP));
  };
  // The parser's every message is tested as a table in command_line_parser_test.cc; these are
  // what only the program shows: the status, the pointer to --help, and the order of checks.
  check({
      {"no command", {}, "", 64, Eq(""), usage("no command given")},
      {"an unknown option", {"run", "--bogus"}, "", 64, Eq(""), usage("unknown option '--bogus'")},
      {"provider text that is not JSON", {"run", "--provider-json", "{"}, "", 64, Eq(""),
       usage("--provider-json is not JSON: EOF while parsing an object at line 1 column 1")},
      {"usage is checked before the plugin is loaded",
       {"run", "--plugin", "/nonexistent/libnothing.so", "a", "b"}, "", 64, Eq(""),
       usage("run takes one body file at most, got 'b'")},
  });
}

// Where the bad JSON comes from decides the status: a provider file gives 65, while the same fault
// in `--provider-json` is bad usage and gives 64. The case with a missing plugin and a missing
// body must end with 66 and not 69, which fixes that inputs are read first.
TEST_F(CorvaneHost, UnreadableInputsExit66AndBadProviderFilesExit65) {
  check({
      {"a missing body file", {"run", "/nonexistent/body.json"}, "", 66, Eq(""),
       Eq("corvane-host: cannot read body file '/nonexistent/body.json': "
          "No such file or directory\n")},
      {"a folder as the body", {"run", EXAMPLES}, "", 66, Eq(""),
       Eq("corvane-host: cannot read body file '" + EXAMPLES + "': Is a directory\n")},
      {"a missing provider file", {"run", "--provider", "/nonexistent/provider.json"}, "", 66,
       Eq(""),
       Eq("corvane-host: cannot read provider file '/nonexistent/provider.json': "
          "No such file or directory\n")},
      {"a missing replay file", {"replay", "/nonexistent/traffic.jsonl"}, "", 66, Eq(""),
       Eq("corvane-host: cannot read replay file '/nonexistent/traffic.jsonl': "
          "No such file or directory\n")},
      {"a folder to replay", {"replay", EXAMPLES}, "", 66, Eq(""),
       Eq("corvane-host: cannot read replay file '" + EXAMPLES + "': Is a directory\n")},
      {"a body file after --", {"run", "--", "-x"}, "", 66, Eq(""),
       Eq("corvane-host: cannot read body file '-x': No such file or directory\n")},
      {"inputs are read before the plugin is loaded",
       {"run", "--plugin", "/nonexistent/libnothing.so", "/nonexistent/body.json"}, "", 66, Eq(""),
       StartsWith("corvane-host: cannot read body file")},
      {"a provider file that is not JSON", {"run", "--provider", EXAMPLES + "/broken_answer.json"},
       "", 65, Eq(""),
       Eq("corvane-host: provider file '" + EXAMPLES +
          "/broken_answer.json' is not JSON: trailing comma at line 4 column 93\n")},
  });
}

TEST_F(CorvaneHost, APluginThatCannotBeLoadedExits69WithTheLoadersMessage) {
  const std::string missing = "/nonexistent/libnothing.so";
  const std::string not_a_library = EXAMPLES + "/provider.json";
  // The reason after the path differs between systems, so only what surrounds it is matched. The
  // message must end in one line feed; asking for no two in a row catches a reason that brings its
  // own.
  auto loader_message = [](const std::string& path) {
    return testing::AllOf(StartsWith("corvane-host: cannot load plugin " + path + ": "),
                          testing::EndsWith("\n"), testing::Not(HasSubstr("\n\n")));
  };
  check({
      {"run", {"run", "--plugin", missing}, "", 69, Eq(""), loader_message(missing)},
      {"info", {"info", "--plugin", missing}, "", 69, Eq(""), loader_message(missing)},
      {"replay", {"replay", "--plugin", missing, "-"}, "", 69, Eq(""), loader_message(missing)},
      {"a file that is no library", {"run", "--plugin", not_a_library}, "", 69, Eq(""),
       loader_message(not_a_library)},
  });
}

TEST_F(CorvaneHost, APluginOfAnotherMajorVersionIsRefusedAtStart) {
  const std::string other = CORVANE_OTHER_MAJOR_PLUGIN;
  // The other plugin differs in the major number alone: a host of version 1.2.3 would expect it to
  // be 2.2.3. The versions the host accepts come from the loader's own function, so this text
  // follows the rule it applies.
  const auto refusal = Eq("corvane-host: cannot load plugin " + other + ": it is of version " +
                          std::to_string(CORVANE_VERSION_MAJOR + 1) + "." +
                          std::to_string(CORVANE_VERSION_MINOR) + "." +
                          std::to_string(CORVANE_VERSION_PATCH) +
                          ", and this host (" CORVANE_VERSION_STRING ") understands " +
                          corvane::host::understood_versions(corvane::host::HOST_VERSION) +
                          " only\n");
  // Replay gets a line it could answer, yet its output must stay empty: the refusal comes before
  // the first line is handled.
  check({
      {"info", {"info", "--plugin", other}, "", 69, Eq(""), refusal},
      {"replay", {"replay", "--plugin", other, "-"}, "{}\n", 69, Eq(""), refusal},
  });
}

TEST_F(CorvaneHost, InfoPrintsTheDescriptor) {
  // Both plugins must print this same text, so the one with the test clock has to carry the
  // shipped plugin's name, version and description.
  const std::string descriptor = "name: Corvane\nversion: " CORVANE_VERSION_STRING
                                 "\ndescription: " + std::string(DESCRIPTION) +
                                 "\ndefault_config: null\n";
  check({
      {"the plugin beside the tool", {"info"}, "", 0, Eq(descriptor), Eq("")},
      {"a plugin named on the command line", {"info", "--plugin", CLOCK_PLUGIN}, "", 0,
       Eq(descriptor), Eq("")},
  });
}

// Help is matched at its start, at two places within and at its end, which leaves the text between
// free to change. After a command, `--help` and `--version` still win and the command does not
// run.
TEST_F(CorvaneHost, HelpAndVersionPrintAndExitZero) {
  // One usage line for each form, "Usage:" and then "or:", as help2man reads a synopsis.
  auto help = testing::AllOf(StartsWith("Usage: corvane-host info [--plugin PATH]\n"
                                        "  or:  corvane-host run [--plugin PATH] [--provider FILE"
                                        " | --provider-json TEXT | --no-provider] [BODY_FILE | -]"
                                        "\n  or:  corvane-host replay "),
                             HasSubstr("\nexit status:\n  0   success"),
                             HasSubstr("\n  70  the tool itself is broken"),
                             testing::EndsWith("\n  74  standard output or standard error cannot "
                                               "be written\n"));
  auto version = Eq("corvane-host " CORVANE_VERSION_STRING "\n");
  check({
      {"--help", {"--help"}, "", 0, help, Eq("")},
      {"-h", {"-h"}, "", 0, help, Eq("")},
      {"after a command", {"run", "--no-provider", "--help"}, "", 0, help, Eq("")},
      {"--version", {"--version"}, "", 0, version, Eq("")},
      {"--version after a command", {"info", "--version"}, "", 0, version, Eq("")},
  });
}

// The README's table of exit statuses is the tool's own, row for row.
TEST(ExitStatuses, TheReadmeListsEachAsTheToolDoes) {
  // Collection starts at the exact header line and ends at the first line that does not begin with
  // a bar. The separator row begins with `|-`, so it is passed over without ending the table. If
  // the header is reworded no row is found and the comparison fails.
  std::vector<std::string> rows;
  std::istringstream readme(read_file(README));
  bool in_table = false;
  for (std::string line; std::getline(readme, line);) {
    if (line == "| exit status | meaning |") {
      in_table = true;
    } else if (in_table && line.starts_with("| ") && !line.starts_with("|---")) {
      rows.push_back(line);
    } else if (in_table && !line.starts_with("|")) {
      break;
    }
  }
  // An entry with status 0 and the meaning `success` would give `| 0 | success |`. The rows are
  // compared in order, so a swapped or repeated row fails too.
  std::vector<std::string> expected;
  for (const ExitStatusEntry& entry : exit_statuses())
    expected.push_back("| " + std::to_string(static_cast<int>(entry.status)) + " | " +
                       std::string(entry.meaning) + " |");
  EXPECT_THAT(rows, testing::ElementsAreArray(expected));
}

// The manual page is written by hand: it names every option that --help names and every exit
// status the tool has, and no other.
TEST_F(CorvaneHost, TheManualPageHasTheOptionsAndExitStatusesOfHelp) {
  const ToolResult help = run({"--help"});
  ASSERT_EQ(help.status, 0);
  std::set<std::string> help_options;
  // Finds long options anywhere in the help text, descriptions included; the set drops repeats.
  // Short forms such as `-h` do not match.
  const std::regex option_pattern("--[a-z][a-z-]*");
  for (std::sregex_iterator at(help.out.begin(), help.out.end(), option_pattern), end; at != end; ++at)
    help_options.insert(at->str());
  std::set<int> statuses;
  for (const ExitStatusEntry& entry : exit_statuses()) statuses.insert(static_cast<int>(entry.status));

  // Each item of OPTIONS and EXIT STATUS is ".TP" with the option or status in bold on the next line.
  std::set<std::string> man_options;
  std::set<int> man_statuses;
  std::istringstream page(read_file(MAN_PAGE));
  std::string section;
  // True only for the line right after a `.TP`. That branch skips the reset at the end of the
  // loop, and every other line clears the flag, so bold text elsewhere in a section is not taken
  // for an item.
  bool item = false;
  // Captures the first word after `.B` or `.BI`, with hyphens written as `\-`. From `.BI
  // \-\-plugin " PATH"` it takes `\-\-plugin`, which the replacement below turns into `--plugin`.
  const std::regex bold_item(R"(^\.BI? ((?:\\-|[a-z0-9])+).*)");
  for (std::string line; std::getline(page, line);) {
    std::smatch match;
    if (line.starts_with(".SH ")) {
      section = line.substr(4);
    } else if (line == ".TP") {
      item = true;
      continue;
    } else if (item && std::regex_match(line, match, bold_item)) {
      const std::string name = std::regex_replace(match[1].str(), std::regex(R"(\\-)"), "-");
      if (section == "OPTIONS") man_options.insert(name);
      // A section title of two words may be written with or without quotes, and the quotes are
      // still part of `section`. An item here must begin with a number, since std::stoi throws on
      // anything else.
      if (section == "\"EXIT STATUS\"" || section == "EXIT STATUS") man_statuses.insert(std::stoi(name));
    }
    item = false;
  }
  EXPECT_THAT(man_options, testing::ContainerEq(help_options));
  EXPECT_THAT(man_statuses, testing::ContainerEq(statuses));
}

// One input line and what its answer carries after the outcome and the line's number; no
// answer for a skipped line.
struct ReplayCase {
  // An empty `outcome` marks a line that is skipped: it gets no answer but still counts in the
  // numbering.
  std::string line;
  std::string outcome;
  std::string rest;  // the answer's members after "line"
};

// A final line feed does not add an empty line: "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The summary replay writes on standard error, with any time.
testing::Matcher<const std::string&> summary(std::string_view counts) {
  // `counts` becomes part of a regular expression unescaped, so it may hold only characters
  // without a special meaning there. The whole message has to match, with the time as seconds to
  // two decimals.
  return testing::MatchesRegex("corvane-host: replay: " + std::string(counts) +
                               "; [0-9]+\\.[0-9][0-9] s\n");
}

TEST_F(CorvaneHost, ReplayAnswersEveryLineWithItsOutcomeAndLineNumber) {
  const std::string provider = provider_json("https://models.example.com" + std::string(PATH));
  const std::string other = provider_json("https://models.example.com/v1/chat/completions");
  const std::string upstream = read_file(EXAMPLES + "/upstream_answer.json");
  const std::string upstream_base64 = encode_base64(upstream);
  // A JSON value holding the answer as a string. Replay puts the converted body into its own line
  // as text, so the quotes within it are escaped once more.
  const json::JsonValue answer(example_answer(CLOCK));
  const std::string converted =
      R"("converted_body":)" + std::string(json::write_json_compact(answer).view());
  // The cases separate conditions that look alike. An empty `body_base64` is an empty body and
  // fails in parsing, while no body at all is fatal. `e30` is `{}` without its padding and so is
  // invalid input. The unfinished body `{"output":` is 10 characters long, hence column 10.
  const std::vector<ReplayCase> cases = {
      {R"({"provider":)" + provider + R"(,"body_base64":")" + upstream_base64 + R"("})",
       "succeeded", converted},
      // Another endpoint's answer is checked the same way, then left alone.
      {R"({"provider":)" + other + R"(,"body_base64":")" + upstream_base64 + R"("})",
       "succeeded", R"("converted_body":null)"},
      {"", "", ""},
      {R"({"body":"{}"})", "failed", R"("message":"provider is not found")"},
      {R"({"provider":null,"body":"{}"})", "failed", R"("message":"provider is not found")"},
      {"  \r", "", ""},
      {R"({"provider":)" + provider + R"(,"body":"{\"output\":"})", "failed",
       R"("message":"EOF while parsing a value at line 1 column 10")"},
      {R"({"provider":)" + provider + R"(,"body_base64":""})", "failed",
       R"("message":"EOF while parsing a value at line 1 column 0")"},
      {R"({"provider":)" + provider + R"(,"body":"{}"})", "failed",
       R"("message":"image field is not found")"},
      {R"({"provider":{"name":"p","api_url":"u"},"body":"{}"})", "fatal",
       R"("message":"Failed to deserialize model provider value: )"
       R"json(Error(\"missing field `weight`\", line: 0, column: 0)")json"},
      {R"({"provider":)" + provider + "}", "fatal",
       R"("message":"the context has no upstream body, although the host )"
       R"(must supply one before a response converter runs")"},
      {"not json", "invalid_input",
       R"("message":"not JSON: expected ident at line 1 column 2")"},
      {"[]", "invalid_input", R"("message":"not a JSON object")"},
      {R"({"provider":)" + provider + R"(,"body_base64":"e30"})", "invalid_input",
       R"("message":"\"body_base64\" is not base64: length 3 is not a multiple of 4")"},
      {R"({"body":7})", "invalid_input", R"("message":"\"body\" is not a string")"},
      // The last line needs no line feed.
      {R"({"provider":)" + provider + R"(,"body":)" +
           std::string(json::write_json_compact(json::JsonValue(upstream)).view()) + "}",
       "succeeded", converted},
  };
  std::string input;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ReplayCase& c = cases[i];
    if (i != 0) input += '\n';
    input += c.line;
    if (!c.outcome.empty())
      expected.push_back(R"({"outcome":")" + c.outcome + R"(","line":)" + std::to_string(i + 1) +
                         "," + c.rest + "}");
  }
  const fs::path traffic = file("traffic.jsonl", input);
  // The counts must add up to the 16 cases: 3 + 5 + 2 + 4 + 2. A case added above changes them
  // here as well.
  const auto counts = summary("16 lines read: 3 succeeded, 5 failed, 2 fatal, 4 invalid_input, "
                              "2 blank");

  // The same traffic is read from standard input, from a file and with `--strict`, and must give
  // the same answers. The checks below recognise the form by position: "-" as the last argument
  // and `--strict` as the second.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"replay", "--plugin", CLOCK_PLUGIN, "-"},
        std::vector<std::string>{"replay", "--plugin", CLOCK_PLUGIN, traffic.string()},
        std::vector<std::string>{"replay", "--strict", "--plugin", CLOCK_PLUGIN, "-"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ToolResult result = run(args, args.back() == "-" ? input : "");
    // Without `--strict`, failed lines do not affect the status. With it, one line that did not
    // succeed is enough for 1.
    EXPECT_EQ(result.status, args[1] == "--strict" ? 1 : 0);
    EXPECT_THAT(result.err, counts);
    ASSERT_THAT(result.out, testing::EndsWith("\n"));
    const std::vector<std::string> answers = lines_of(result.out);
    ASSERT_EQ(answers.size(), expected.size()) << result.out;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << i;
  }
}

TEST_F(CorvaneHost, StrictReplayExitsZeroOnlyWhenEveryLineSucceeds) {
  const std::string converts = R"({"provider":)" +
                               provider_json("https://models.example.com" + std::string(PATH)) +
                               R"(,"body":)" +
                               std::string(json::write_json_compact(json::JsonValue(
                                   read_file(EXAMPLES + "/upstream_answer.json"))).view()) +
                               "}\n";
  check({
      {"succeeded and blank lines", {"replay", "--strict", "--plugin", CLOCK_PLUGIN, "-"},
       converts + "\n" + converts, 0, HasSubstr(R"("line":3,)"),
       summary("3 lines read: 2 succeeded, 0 failed, 0 fatal, 0 invalid_input, 1 blank")},
      {"an invalid line", {"replay", "--strict", "--plugin", CLOCK_PLUGIN, "-"}, converts + "[]\n",
       1, HasSubstr(R"({"outcome":"invalid_input","line":2,)"),
       summary("2 lines read: 1 succeeded, 0 failed, 0 fatal, 1 invalid_input, 0 blank")},
      {"a fatal line", {"replay", "--strict", "--plugin", CLOCK_PLUGIN, "-"},
       R"({"provider":42,"body":""})", 1, StartsWith(R"({"outcome":"fatal","line":1,)"),
       summary("1 lines read: 0 succeeded, 0 failed, 1 fatal, 0 invalid_input, 0 blank")},
      {"without --strict", {"replay", "--plugin", CLOCK_PLUGIN, "-"}, "[]", 0,
       StartsWith(R"({"outcome":"invalid_input","line":1,)"),
       summary("1 lines read: 0 succeeded, 0 failed, 0 fatal, 1 invalid_input, 0 blank")},
  });
}

// With nothing to answer there is nothing that failed, so even `--strict` exits with 0. The
// summary is still written.
TEST_F(CorvaneHost, ReplayOfEmptyInputPrintsNoAnswer) {
  check({
      {"no lines", {"replay", "--plugin", CLOCK_PLUGIN, "-"}, "", 0, Eq(""),
       summary("0 lines read: 0 succeeded, 0 failed, 0 fatal, 0 invalid_input, 0 blank")},
      {"blank lines", {"replay", "--strict", "--plugin", CLOCK_PLUGIN, "-"}, "\n\n", 0, Eq(""),
       summary("2 lines read: 0 succeeded, 0 failed, 0 fatal, 0 invalid_input, 2 blank")},
  });
}

// The table every host is held to: `run` and `replay` give each case's text as the other hosts
// do, a refused provider as a fatal outcome and the plugin's failure as an error.
TEST_F(CorvaneHost, RunAndReplayGiveEachCasesTextAsEveryHostDoes) {
  const auto cases = testing_texts::read_text_cases(CORVANE_TEXT_CASES);
  std::string traffic;
  // None of the cases succeeds: `refused` marks a provider that cannot be used, with status 2, and
  // the rest fail with 1. A case without a body gets `{}`, so that the tool has one to read.
  for (const testing_texts::TextCase& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string body = row.body.value_or("{}");
    ToolResult result =
        run({"run", "--plugin", CLOCK_PLUGIN, "--provider-json", row.provider, "-"}, body);
    EXPECT_EQ(result.status, row.refused ? 2 : 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, (row.refused ? "fatal: " : "error: ") + row.text + "\n");
    // The provider is JSON text and goes in as it is, so it must lie on one line. The body is
    // written as a JSON string, which escapes its line feeds; a case therefore takes exactly one
    // line and is answered under its own index plus one.
    traffic += R"({"provider":)" + row.provider + R"(,"body":)" +
               std::string(json::write_json_compact(json::JsonValue(body)).view()) + "}\n";
  }
  ToolResult replayed = run({"replay", "--plugin", CLOCK_PLUGIN, "-"}, traffic);
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  const std::vector<std::string> answers = lines_of(replayed.out);
  ASSERT_EQ(answers.size(), cases.size()) << replayed.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto answer = json::parse_json(answers[i]);
    ASSERT_TRUE(answer) << answers[i];
    EXPECT_EQ((*answer)["outcome"], json::JsonValue(cases[i].refused ? "fatal" : "failed"));
    EXPECT_EQ((*answer)["line"], json::JsonValue(i + 1));
    EXPECT_EQ((*answer)["message"], json::JsonValue(cases[i].text));
  }
}

// The README's replay example gives the outcomes it describes.
TEST_F(CorvaneHost, ReplaysTheExampleTraffic) {
  // Uses the plugin the tool finds by itself. Only the outcomes are compared, so its real clock
  // makes no difference.
  ToolResult result = run({"replay", EXAMPLES + "/replay.jsonl"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> outcomes;
  for (const std::string& line : lines_of(result.out)) {
    auto answer = json::parse_json(line);
    ASSERT_TRUE(answer) << line;
    // The pointer is null when the member is not a string, which the check after it turns into a
    // failure that shows the line.
    const std::string* outcome = (*answer)["outcome"].if_string();
    ASSERT_NE(outcome, nullptr) << line;
    outcomes.push_back(*outcome);
  }
  EXPECT_THAT(outcomes, testing::ElementsAre("succeeded", "succeeded", "failed", "failed",
                                             "failed", "fatal"));
}

TEST_F(CorvaneHost, OutputThatCannotBeWrittenExits74) {
  // Writes to this device fail as on a full disk. As `out_` is no longer the folder's own file,
  // `run` does not try to read it back.
  out_ = "/dev/full";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info"}, std::vector<std::string>{"run"},
        std::vector<std::string>{"replay", "-"}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"--version"}}) {
    SCOPED_TRACE(args.front());
    // The input matters to `replay` alone, which needs a line to answer before it has anything to
    // write.
    ToolResult result = run(args, R"({"body":"{}"})");
    EXPECT_EQ(result.status, 74);
    EXPECT_EQ(result.err,
              "corvane-host: cannot write to standard output: No space left on device\n");
  }
}

TEST_F(CorvaneHost, AClosedPipeExits74WithAMessage) {
  // With the reading end closed beforehand, the very first write meets a broken pipe, whatever the
  // timing. `run` gives the program SIGPIPE's default action, so a tool that did nothing about the
  // signal would be ended by it and show a negative status instead of 74.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0) << std::strerror(errno);
  close(pipe_ends[0]);  // the reader has gone before the first write
  // Stays open for both runs and is closed by this test at the end.
  stdout_fd_ = pipe_ends[1];
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run"}, std::vector<std::string>{"replay", "-"}}) {
    SCOPED_TRACE(args.front());
    ToolResult result = run(args, R"({"body":"{}"})");
    EXPECT_EQ(result.status, 74);
    EXPECT_EQ(result.err, "corvane-host: cannot write to standard output: Broken pipe\n");
  }
  close(pipe_ends[1]);
}

TEST_F(CorvaneHost, ErrorOutputThatCannotBeWrittenExits74) {
  // `run` does not read this device back, so the empty `err` in the cases says nothing about the
  // tool. The status does: 74 takes the place of the 1, 64 and 0 that these commands otherwise end
  // with.
  err_ = "/dev/full";
  check({
      {"an error result's message", {"run", "--plugin", CLOCK_PLUGIN, "--no-provider"}, "", 74,
       Eq(""), Eq("")},
      {"a usage message", {"run", "--bogus"}, "", 74, Eq(""), Eq("")},
      // The answers are written; the summary is not.
      {"replay's summary", {"replay", "--plugin", CLOCK_PLUGIN, "-"}, R"({"body":"{}"})", 74,
       StartsWith(R"({"outcome":"failed","line":1,)"), Eq("")},
  });
}

// A terminal on standard error shows the progress while the answers go to a file, and is
// cleared for the summary; with the answers on the terminal too, it shows none.
TEST_F(CorvaneHost, ReplayShowsProgressOnATerminal) {
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. The other end can
  // be opened by its name only after grantpt and unlockpt.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  // A machine without pseudo-terminals (a chroot without /dev/pts) has nothing to show it on.
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here: posix_openpt: " << std::strerror(errno);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const char* name = ptsname(terminal);
  ASSERT_NE(name, nullptr);
  err_ = name;
  // The terminal's own end stays open, so that what the program wrote waits for it there.
  const int held = ::open(name, O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0) << std::strerror(errno);
  // Collects what is waiting and stops once nothing has come for 100 milliseconds. It is called
  // after `run` has returned, so the program has ended; until then nobody reads, and its output
  // has to fit in the terminal's buffer.
  const auto drain = [terminal] {
    std::string text;
    char buffer[4096];
    for (;;) {
      pollfd ready{terminal, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) break;
      const ssize_t count = read(terminal, buffer, sizeof buffer);
      if (count <= 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  };
  const std::string input = "{\"body\":\"{}\"}\n\n";
  // Ends before the time, which varies. A terminal usually also turns the line feed into carriage
  // return and line feed, so the text is looked for as a part and not matched to its end.
  const std::string counts = "corvane-host: replay: 2 lines read: 0 succeeded, 1 failed, 0 fatal, 0 "
                             "invalid_input, 1 blank; ";

  ToolResult to_file = run({"replay", "--plugin", CLOCK_PLUGIN, file("t.jsonl", input).string()});
  EXPECT_EQ(to_file.status, 0);
  EXPECT_THAT(to_file.out, StartsWith(R"({"outcome":"failed","line":1,)"));
  const std::string shown = drain();
  // `\r` and `\x1b[K` go back to the start of the line and clear it. The progress therefore
  // overwrites itself, and the summary must be preceded by the same sequence so that no remains
  // are left beside it.
  EXPECT_THAT(shown, StartsWith("\r\x1b[Kcorvane-host: replay: 1 lines, 0.0 MiB of 0.0 MiB ("));
  EXPECT_THAT(shown, HasSubstr("\r\x1b[K" + counts));

  // Both streams now reach the terminal, so `drain` returns answers and summary together and
  // `to_terminal.out` stays empty. Clearing a line here could wipe out part of an answer.
  out_ = name;
  ToolResult to_terminal = run({"replay", "--plugin", CLOCK_PLUGIN, "-"}, input);
  EXPECT_EQ(to_terminal.status, 0);
  const std::string plain = drain();
  EXPECT_THAT(plain, testing::Not(HasSubstr("\x1b[K")));
  EXPECT_THAT(plain, HasSubstr(counts));
  ::close(held);
  ::close(terminal);
}

// The shipped plugin, found beside the tool, reads the real clock.
TEST_F(CorvaneHost, RunWithNoArgumentsConvertsTheBundledExample) {
  // The plugin's clock: std::time may read a coarser clock that lags it across a second's turn.
  const auto now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // The clock is read before and after the run, and the time in the answer has to lie between the
  // two. The expected answer is then built with the very number the tool printed, which checks the
  // rest of the text exactly.
  const std::uint64_t before = now();
  ToolResult result = run({"run"});
  const std::uint64_t after = now();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string prefix = R"({"created":)";
  ASSERT_THAT(result.out, StartsWith(prefix));
  const std::size_t digits_end = result.out.find(',');
  ASSERT_NE(digits_end, std::string::npos);
  const std::string digits = result.out.substr(prefix.size(), digits_end - prefix.size());
  ASSERT_FALSE(digits.empty());
  // Checked before the conversion, because std::stoull would also take a leading space or sign and
  // would stop quietly at the first other character.
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  const std::uint64_t created = std::stoull(digits);
  EXPECT_EQ(result.out, example_answer(created));
  // Within the run, as the low 32 bits of the Unix time.
  const std::uint64_t low = before & 0xFFFFFFFF;
  const std::uint64_t high = after & 0xFFFFFFFF;
  // Normally the low bits after the run are no smaller than before it. If they pass 2^32 in
  // between, say from 4294967295 to 4294967297, `low` is 4294967295 and `high` is 1, and
  // 4294967295, 0 and 1 are the values to accept.
  if (low <= high)
    EXPECT_TRUE(created >= low && created <= high) << created;
  else  // the clock wrapped during the run
    EXPECT_TRUE(created >= low || created <= high) << created;
}

// The install test runs the installed tool in each library layout; this one checks the order
// and the message, in the layout this build installs.
TEST_F(CorvaneHost, FindsThePluginBesideItOrWhereItIsInstalled) {
  const fs::path bin = dir_ / "bin";
  // The folder is given relative to the tool's. Normalising resolves the `..` parts in the text
  // alone, before the folders exist: `../lib` would give `lib` beside `bin`. The tool's message is
  // compared with this form.
  const fs::path installed_dir = (bin / INSTALLED_PLUGIN_DIR).lexically_normal();
  fs::create_directories(bin);
  fs::create_directories(installed_dir);
  const fs::path tool = bin / "corvane-host";
  // The tool is copied into a folder without plugins, because in the build it has one beside it
  // and would never look further.
  fs::copy_file(TOOL, tool);
  const std::string plugin_name = fs::path(PLUGIN).filename().string();

  // First run with neither place filled: the message has to name both, the tool's own folder
  // first.
  ToolResult without = run({"run"}, "", "1715944800", tool.string());
  EXPECT_EQ(without.status, 69);
  EXPECT_EQ(without.err, "corvane-host: no plugin " + plugin_name + " beside corvane-host in " +
                             bin.string() + ", nor where it is installed, " +
                             installed_dir.string() +
                             "; build or install the corvane plugin, or give its path with "
                             "--plugin PATH\n");

  // The plugin with the test clock is installed under the shipped plugin's file name. The time in
  // the answer then tells which of the two was loaded: 1715944800 can only come from this one.
  fs::copy_file(CLOCK_PLUGIN, installed_dir / plugin_name);
  ToolResult installed = run({"run"}, "", "1715944800", tool.string());
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, example_answer(CLOCK));

  // One beside the tool comes first: this one is the shipped plugin, whose clock is real.
  fs::copy_file(PLUGIN, bin / plugin_name);
  // The installed plugin is still in place, so a tool that looked there first would print the test
  // clock's answer again. The shipped plugin does not heed the clock variable, so its answer has
  // to differ.
  ToolResult beside = run({"run"}, "", "1715944800", tool.string());
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_NE(beside.out, example_answer(CLOCK));
}

}  // namespace
}  // namespace corvane::host
