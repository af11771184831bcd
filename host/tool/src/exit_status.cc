// The exit statuses of corvane-host.
#include "exit_status.h"

#include <array>
#include <cstddef>
#include <string>

namespace corvane::host {
namespace {

// The size is written out, so a new status needs it raised: too many rows do not compile, while
// too few would leave entries with status 0 and no meaning.
constexpr std::array<ExitStatusEntry, 9> EXIT_STATUSES = {{
    {EXIT_SUCCEEDED, "success (`replay`: every line was answered; with `--strict`, every line "
                     "succeeded)"},
    {EXIT_FAILED, "`run`: the plugin's error result, printed as `error: <message>`; "
                  "`replay --strict`: a line did not succeed"},
    {EXIT_FATAL, "`run`: the execution failed fatally (a breach of the host's contract), printed "
                 "as `fatal: <diagnostic>`"},
    {EXIT_USAGE, "bad usage"},
    {EXIT_DATA, "a provider file that is not JSON"},
    {EXIT_NO_INPUT, "an input file that cannot be read"},
    {EXIT_UNAVAILABLE, "the plugin cannot be found or loaded"},
    {EXIT_SOFTWARE, "the tool itself is broken (its bundled example does not parse)"},
    {EXIT_IO, "standard output or standard error cannot be written"},
}};

}  // namespace

std::span<const ExitStatusEntry> exit_statuses() noexcept { return EXIT_STATUSES; }

std::string exit_status_help() {
  constexpr std::size_t INDENT = 6;  // "  64  "
  constexpr std::size_t WIDTH = 96;
  std::string text;
  for (const ExitStatusEntry& entry : EXIT_STATUSES) {
    std::string line = "  " + std::to_string(static_cast<int>(entry.status));
    // Pads "  0" and "  64" alike to six characters, so that the meanings line up.
    line.resize(INDENT, ' ');
    // The meaning's words, wrapped under its first one.
    std::string_view rest = entry.meaning;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      std::string_view word = rest.substr(0, space);
      // After the last word no space is found: substr has then taken all that was left, and the
      // empty rest ends the loop.
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      // The first test lets a word that is too wide stand alone on its line instead of leaving an
      // empty line before it. The width counts backquotes, though they are dropped below.
      if (line.size() > INDENT && line.size() + 1 + word.size() > WIDTH) {
        text += line;
        text += '\n';
        line.assign(INDENT, ' ');
      }
      if (line.size() > INDENT) line += ' ';
      for (char c : word)
        if (c != '`') line += c;
    }
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace corvane::host
