// corvane-host as its users meet it: the built program run as a child process, its exit status,
// standard output and standard error compared exactly.
#include <fcntl.h>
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
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "corvane/json/reader.h"
#include "corvane/json/writer.h"
#include "corvane/version.h"

extern char** environ;

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using testing::Eq;
using testing::HasSubstr;
using testing::StartsWith;

const std::string TOOL = CORVANE_HOST_TOOL;
const std::string PLUGIN = CORVANE_PLUGIN;
const std::string CLOCK_PLUGIN = CORVANE_TEST_CLOCK_PLUGIN;  // reads CORVANE_TEST_CLOCK_SECONDS
const std::string EXAMPLES = CORVANE_EXAMPLES;

constexpr std::uint64_t CLOCK = 1715944800;  // what the test plugin's clock reads
constexpr std::string_view DESCRIPTION = "Tovaro平台模型接口响应适配";
constexpr std::string_view SEE_HELP = "; see 'corvane-host --help'\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  EXPECT_TRUE(in && size >= 0) << "cannot read " << path;
  if (!in || size < 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), size);
  EXPECT_TRUE(in) << "cannot read " << path;
  return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out) << "cannot write " << path;
}

// The converted answer for the example's image at `created`, as the plugin writes it.
std::string example_answer(std::uint64_t created) {
  auto document = json::parse_json(read_file(EXAMPLES + "/upstream_answer.json"));
  EXPECT_TRUE(document);
  if (!document) return {};
  const json::JsonValue& choice = (*document)["output"]["choices"][std::size_t{0}];
  const json::JsonValue& image = choice["message"]["content"][std::size_t{0}]["image"];
  EXPECT_TRUE(image.is_string());
  return R"({"created":)" + std::to_string(created) + R"(,"data":[{"url":)" +
         std::string(json::write_json_compact(image).view()) + "}]}";
}

struct ToolResult {
  int status = -1;  // the exit status, or minus the signal that ended the program
  std::string out;
  std::string err;
};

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
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "corvane-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    out_ = dir_ / "stdout";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path file(std::string_view name, std::string_view bytes) {
    fs::path path = dir_ / name;
    write_file(path, bytes);
    return path;
  }

  // Runs `program` with `args`, `input` as its standard input and CORVANE_TEST_CLOCK_SECONDS set
  // to `clock`, and waits for it.
  ToolResult run(const std::vector<std::string>& args, std::string_view input = {},
                 std::string_view clock = "1715944800", const std::string& program = TOOL) {
    const fs::path in = file("stdin", input);
    const fs::path err = dir_ / "stderr";

    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment{"CORVANE_TEST_CLOCK_SECONDS=" + std::string(clock)};
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!std::string_view(*entry).starts_with("CORVANE_TEST_CLOCK_SECONDS="))
        environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ToolResult result;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
      return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        return result;
      }
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (out_ == dir_ / "stdout") result.out = read_file(out_);
    result.err = read_file(err);
    return result;
  }

  // Runs each case and compares its exit status and both outputs.
  void check(const std::vector<RunCase>& cases) {
    for (const RunCase& c : cases) {
      SCOPED_TRACE(c.name);
      ToolResult result = run(c.args, c.input, c.clock);
      EXPECT_EQ(result.status, c.status);
      EXPECT_THAT(result.out, c.out);
      EXPECT_THAT(result.err, c.err);
    }
  }

  fs::path dir_;
  fs::path out_;  // where the program's standard output goes
};


// A provider with the given API URL, in the keyed form.
std::string provider_json(std::string_view api_url) {
  return R"({"name":"p","api_url":")" + std::string(api_url) + R"(","weight":1})";
}

constexpr std::string_view PATH = "/api/v1/services/aigc/multimodal-generation/generation";

TEST_F(CorvaneHost, RunPrintsTheBodyTheGatewayWouldSend) {
  const std::string answer = example_answer(CLOCK);
  const std::string upstream = read_file(EXAMPLES + "/upstream_answer.json");
  const std::string other = EXAMPLES + "/provider_other_endpoint.json";
  const std::string odd_image =
      R"({"output":{"choices":[{"message":{"content":[{"image":"a\"b\u00e9"}]}}]}})";
  const std::string small_answer =
      R"({"output": {"choices": [{"message": {"content": [{"image": "x"}]}}]}} )" "\n";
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
  auto usage = [](std::string_view message) {
    return Eq("corvane-host: " + std::string(message) + std::string(SEE_HELP));
  };
  check({
      {"no command", {}, "", 64, Eq(""), usage("no command given")},
      {"an unknown command", {"convert"}, "", 64, Eq(""), usage("unknown command 'convert'")},
      {"an option before the command", {"--plugin", "x", "run"}, "", 64, Eq(""),
       usage("a command must come before '--plugin'")},
      {"an unknown option", {"run", "--bogus"}, "", 64, Eq(""), usage("unknown option '--bogus'")},
      {"an unknown option with a value", {"run", "--bogus=1"}, "", 64, Eq(""),
       usage("unknown option '--bogus'")},
      {"two body files", {"run", "a", "b"}, "", 64, Eq(""),
       usage("run takes one body file at most, got 'b'")},
      {"a missing value", {"run", "--plugin"}, "", 64, Eq(""),
       usage("option --plugin needs a value")},
      {"an empty value", {"run", "--plugin="}, "", 64, Eq(""),
       usage("option --plugin needs a non-empty value")},
      {"a repeated plugin", {"run", "--plugin", "a", "--plugin", "b"}, "", 64, Eq(""),
       usage("option --plugin given twice")},
      {"two provider options", {"run", "--no-provider", "--provider-json", "null"}, "", 64, Eq(""),
       usage("give one of --provider, --provider-json and --no-provider")},
      {"standard input twice", {"run", "--provider", "-", "-"}, "", 64, Eq(""),
       usage("standard input cannot be both the provider and the body")},
      {"a value for a flag", {"run", "--no-provider=yes"}, "", 64, Eq(""),
       usage("option --no-provider takes no value")},
      {"provider text that is not JSON", {"run", "--provider-json", "{"}, "", 64, Eq(""),
       usage("--provider-json is not JSON: EOF while parsing an object at line 1 column 1")},
      {"a provider option for info", {"info", "--no-provider"}, "", 64, Eq(""),
       usage("option --no-provider does not apply to info")},
      {"an operand for info", {"info", "extra"}, "", 64, Eq(""),
       usage("info takes no operand, got 'extra'")},
      {"replay without input", {"replay"}, "", 64, Eq(""),
       usage("replay needs a file of recorded traffic, or - for standard input")},
      {"replay of two files", {"replay", "a", "b"}, "", 64, Eq(""),
       usage("replay takes one file, got 'b'")},
      {"a provider option for replay", {"replay", "--provider", "p", "-"}, "", 64, Eq(""),
       usage("option --provider does not apply to replay")},
      {"usage is checked before the plugin is loaded",
       {"run", "--plugin", "/nonexistent/libnothing.so", "a", "b"}, "", 64, Eq(""),
       usage("run takes one body file at most, got 'b'")},
  });
}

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

TEST_F(CorvaneHost, InfoPrintsTheDescriptor) {
  const std::string descriptor = "name: Corvane\nversion: " CORVANE_VERSION_STRING
                                 "\ndescription: " + std::string(DESCRIPTION) +
                                 "\ndefault_config: null\n";
  check({
      {"the plugin beside the tool", {"info"}, "", 0, Eq(descriptor), Eq("")},
      {"a plugin named on the command line", {"info", "--plugin", CLOCK_PLUGIN}, "", 0,
       Eq(descriptor), Eq("")},
  });
}

TEST_F(CorvaneHost, HelpPrintsUsageAndExitsZero) {
  auto help = testing::AllOf(StartsWith("usage: corvane-host info [--plugin PATH]\n"),
                             HasSubstr("\nexit status:\n"));
  check({
      {"--help", {"--help"}, "", 0, help, Eq("")},
      {"-h", {"-h"}, "", 0, help, Eq("")},
      {"after a command", {"run", "--no-provider", "--help"}, "", 0, help, Eq("")},
  });
}

// One input line and the output line it gives; no output for a skipped line.
struct ReplayCase {
  std::string line;
  std::optional<std::string> answer;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(CorvaneHost, ReplayAnswersEveryLineWithItsOutcome) {
  const std::string provider = provider_json("https://models.example.com" + std::string(PATH));
  const std::string other = provider_json("https://models.example.com/v1/chat/completions");
  const std::string upstream = read_file(EXAMPLES + "/upstream_answer.json");
  const std::string upstream_base64 = encode_base64(upstream);
  const json::JsonValue answer(example_answer(CLOCK));
  const std::string converted = R"({"outcome":"succeeded","converted_body":)" +
                                std::string(json::write_json_compact(answer).view()) + "}";
  const std::vector<ReplayCase> cases = {
      {R"({"provider":)" + provider + R"(,"body_base64":")" + upstream_base64 + R"("})", converted},
      // Another endpoint's answer is checked the same way, then left alone.
      {R"({"provider":)" + other + R"(,"body_base64":")" + upstream_base64 + R"("})",
       R"({"outcome":"succeeded","converted_body":null})"},
      {"", std::nullopt},
      {R"({"body":"{}"})", R"({"outcome":"failed","message":"provider is not found"})"},
      {R"({"provider":null,"body":"{}"})",
       R"({"outcome":"failed","message":"provider is not found"})"},
      {"  \r", std::nullopt},
      {R"({"provider":)" + provider + R"(,"body":"{\"output\":"})",
       R"({"outcome":"failed","message":"EOF while parsing a value at line 1 column 10"})"},
      {R"({"provider":)" + provider + R"(,"body_base64":""})",
       R"({"outcome":"failed","message":"EOF while parsing a value at line 1 column 0"})"},
      {R"({"provider":)" + provider + R"(,"body":"{}"})",
       R"({"outcome":"failed","message":"image field is not found"})"},
      {R"({"provider":{"name":"p","api_url":"u"},"body":"{}"})",
       R"({"outcome":"fatal","message":"Failed to deserialize model provider value: )"
       R"json(Error(\"missing field `weight`\", line: 0, column: 0)"})json"},
      {R"({"provider":)" + provider + "}",
       R"({"outcome":"fatal","message":"the context has no upstream body, although the host )"
       R"(must supply one before a response converter runs"})"},
      {"not json",
       R"({"outcome":"invalid_input","message":"input line 12: not JSON: )"
       R"(expected ident at line 1 column 2"})"},
      {"[]", R"({"outcome":"invalid_input","message":"input line 13: not a JSON object"})"},
      {R"({"provider":)" + provider + R"(,"body_base64":"e30"})",
       R"({"outcome":"invalid_input","message":"input line 14: \"body_base64\" is not base64: )"
       R"(length 3 is not a multiple of 4"})"},
      {R"({"body":7})",
       R"({"outcome":"invalid_input","message":"input line 15: \"body\" is not a string"})"},
      // The last line needs no line feed.
      {R"({"provider":)" + provider + R"(,"body":)" +
           std::string(json::write_json_compact(json::JsonValue(upstream)).view()) + "}",
       converted},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const ReplayCase& c : cases) {
    if (!input.empty()) input += '\n';
    input += c.line;
    if (c.answer) expected.push_back(*c.answer);
  }
  const fs::path traffic = file("traffic.jsonl", input);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"replay", "--plugin", CLOCK_PLUGIN, "-"},
        std::vector<std::string>{"replay", "--plugin", CLOCK_PLUGIN, traffic.string()}}) {
    SCOPED_TRACE(args.back());
    ToolResult result = run(args, args.back() == "-" ? input : "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_THAT(result.out, testing::EndsWith("\n"));
    const std::vector<std::string> answers = lines_of(result.out);
    ASSERT_EQ(answers.size(), expected.size()) << result.out;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << i;
  }
}

TEST_F(CorvaneHost, ReplayOfEmptyInputPrintsNothing) {
  ToolResult result = run({"replay", "--plugin", CLOCK_PLUGIN, "-"}, "\n\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// The README's replay example gives the outcomes it describes.
TEST_F(CorvaneHost, ReplaysTheExampleTraffic) {
  ToolResult result = run({"replay", EXAMPLES + "/replay.jsonl"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> outcomes;
  for (const std::string& line : lines_of(result.out)) {
    auto answer = json::parse_json(line);
    ASSERT_TRUE(answer) << line;
    const std::string* outcome = (*answer)["outcome"].if_string();
    ASSERT_NE(outcome, nullptr) << line;
    outcomes.push_back(*outcome);
  }
  EXPECT_THAT(outcomes, testing::ElementsAre("succeeded", "succeeded", "failed", "failed",
                                             "failed", "fatal"));
}

TEST_F(CorvaneHost, OutputThatCannotBeWrittenExits74) {
  out_ = "/dev/full";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info"}, std::vector<std::string>{"run"},
        std::vector<std::string>{"replay", "-"}, std::vector<std::string>{"--help"}}) {
    SCOPED_TRACE(args.front());
    ToolResult result = run(args, R"({"body":"{}"})");
    EXPECT_EQ(result.status, 74);
    EXPECT_EQ(result.err,
              "corvane-host: cannot write to standard output: No space left on device\n");
  }
}

// The shipped plugin, found beside the tool, reads the real clock.
TEST_F(CorvaneHost, RunWithNoArgumentsConvertsTheBundledExample) {
  // The plugin's clock: std::time may read a coarser clock that lags it across a second's turn.
  const auto now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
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
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  const std::uint64_t created = std::stoull(digits);
  EXPECT_EQ(result.out, example_answer(created));
  // Within the run, as the low 32 bits of the Unix time.
  const std::uint64_t low = before & 0xFFFFFFFF;
  const std::uint64_t high = after & 0xFFFFFFFF;
  if (low <= high)
    EXPECT_TRUE(created >= low && created <= high) << created;
  else  // the clock wrapped during the run
    EXPECT_TRUE(created >= low || created <= high) << created;
}

TEST_F(CorvaneHost, FindsThePluginBesideItOrInTheInstalledLayout) {
  const fs::path bin = dir_ / "bin";
  const fs::path lib = dir_ / "lib" / "corvane";
  fs::create_directories(bin);
  fs::create_directories(lib);
  const fs::path tool = bin / "corvane-host";
  fs::copy_file(TOOL, tool);
  const std::string plugin_name = fs::path(PLUGIN).filename().string();

  ToolResult without = run({"run"}, "", "1715944800", tool.string());
  EXPECT_EQ(without.status, 69);
  EXPECT_THAT(without.err, testing::AllOf(StartsWith("corvane-host: cannot load plugin " +
                                                     (bin / plugin_name).string() + ": "),
                                          testing::EndsWith("; build the corvane target or give "
                                                            "--plugin PATH\n")));

  fs::copy_file(CLOCK_PLUGIN, lib / plugin_name);
  ToolResult installed = run({"run"}, "", "1715944800", tool.string());
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, example_answer(CLOCK));
}

}  // namespace
}  // namespace corvane::host
