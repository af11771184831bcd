// corvane-host's messages on standard error.
#pragma once

#include <string>
#include <string_view>

namespace corvane::host {

// One line on standard error: `prefix`, then `message` byte for byte.
void print_error(std::string_view prefix, std::string_view message);

// The tool's own complaint, "corvane-host: <message>"; returns `status`.
int report(int status, std::string_view message);

// A complaint about the command line, pointing to --help; returns the usage status.
int usage_error(std::string_view message);

// The complaint about standard output, with errno's text; returns the output status.
int output_error();

// `text` in single quotes, as messages name files and arguments.
[[nodiscard]] std::string in_quotes(std::string_view text);

}  // namespace corvane::host
