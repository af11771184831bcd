// corvane-host's three commands. Each returns the exit status, having written its complaint,
// if any, on standard error.
#pragma once

#include "command_line.h"
#include "corvane/host/loader.h"
#include "corvane/result.h"

namespace corvane::host {

// The plugin named by --plugin, or the one found by find_default_plugin; the error is the exit
// status, after the complaint.
[[nodiscard]] Result<Plugin, int> load_plugin(const Options& options);

int info(const Options& options);
int run(const Options& options);
int replay(const Options& options);

}  // namespace corvane::host
