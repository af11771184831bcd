// corvane-host replay: recorded traffic a line at a time, one answer a line, a summary at the
// end and, on a terminal, the progress on the way.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands.h"
#include "corvane/host/request.h"
#include "exit_status.h"
#include "io.h"
#include "replay.h"
#include "report.h"

namespace corvane::host {
namespace {

using Clock = std::chrono::steady_clock;

// The progress line, drawn at the first line and then redrawn in place at most a few times a
// second. Shown only while standard error is a terminal and the answers go elsewhere, where
// they would not interleave with it.
class Progress {
 public:
  Progress(std::optional<std::uint64_t> input_size, Clock::time_point start)
      : shown_(error_output_is_terminal() && !output_is_terminal()),
        input_size_(input_size),
        next_(start) {}

  void update(const ReplayTally& tally, std::uint64_t bytes_read) {
    if (!shown_) return;
    const Clock::time_point now = Clock::now();
    if (now < next_) return;
    next_ = now + INTERVAL;
    write_err("\r\x1b[K" + replay_progress(tally, bytes_read, input_size_));
    drawn_ = true;
  }

  // Clears the line, so that the summary takes its place.
  void clear() {
    if (drawn_) write_err("\r\x1b[K");
    drawn_ = false;
  }

 private:
  static constexpr auto INTERVAL = std::chrono::milliseconds(250);
  bool shown_;
  bool drawn_ = false;
  std::optional<std::uint64_t> input_size_;
  Clock::time_point next_;
};

// The answer to one line that is not blank, counted in `tally`.
std::string answer(const Plugin& plugin, std::string line, std::uint64_t number,
                   ReplayTally& tally) {
  auto request = read_replay_line(line);
  line = std::string();  // the request holds what it needs; a long line goes at once
  if (!request) {
    ++tally.invalid_input;
    return invalid_input_line(number, request.error());
  }
  std::optional<std::string_view> body;
  if (request->upstream_body) body = *request->upstream_body;
  RequestResult result = run_on_provider(plugin, std::move(request->provider), body);
  switch (result.outcome) {
    case RequestOutcome::Converted:
    case RequestOutcome::Unchanged:
      ++tally.succeeded;
      return succeeded_line(number, result.converted_body);
    case RequestOutcome::Failed:
      ++tally.failed;
      return failed_line(number, result.message);
    case RequestOutcome::Fatal:
      break;
  }
  ++tally.fatal;
  return fatal_line(number, result.message);
}

}  // namespace

int replay(const Options& options) {
  const std::string& path = options.operands[0];
  const std::string source =
      path == "-" ? std::string("standard input") : "replay file " + in_quotes(path);
  auto fd = open_input(path);
  if (!fd) return report(EXIT_NO_INPUT, "cannot read " + source + ": " + fd.error());
  FileDescriptor input(*fd);

  auto plugin = load_plugin(options);
  if (!plugin) return plugin.error();

  const Clock::time_point start = Clock::now();
  Progress progress(regular_file_size(input.get()), start);
  LineReader lines(input.get());
  ReplayTally tally;
  for (;;) {
    auto line = lines.next();
    if (!line) {
      progress.clear();
      return report(EXIT_NO_INPUT, "cannot read " + source + ": " + line.error());
    }
    if (!*line) break;
    ++tally.lines;
    if (is_blank_line(**line)) {
      ++tally.blank;
    } else {
      std::string text = answer(*plugin, std::move(**line), tally.lines, tally);
      text += '\n';
      // Each answer goes out at once, so that a caller can feed the next line after reading it.
      if (!write_out(text)) {
        progress.clear();
        return output_error();
      }
    }
    progress.update(tally, lines.bytes_read());
  }
  progress.clear();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  write_err(replay_summary(tally, elapsed.count()));
  return options.strict && !tally.all_succeeded() ? EXIT_FAILED : EXIT_SUCCEEDED;
}

}  // namespace corvane::host
