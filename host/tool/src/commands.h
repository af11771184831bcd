// corvane-host's three commands. Each returns the exit status, having written its complaint,
// if any, on standard error.
#pragma once

#include <optional>
#include <string_view>

#include "command_line.h"
#include "corvane/host/loader.h"
#include "corvane/host/request.h"
#include "corvane/json/value.h"
#include "corvane/result.h"

namespace corvane::host {

// The plugin named by --plugin, or the one found by find_default_plugin; the error is the exit
// status, after the complaint.
[[nodiscard]] Result<Plugin, int> load_plugin(const Options& options);

// One request of `run` or `replay` on the provider as given: none stores no entry and null a null
// entry, which the plugin answers; any other value is first made a route, as the other hosts
// make one, so that a provider they refuse is refused here with the same text, as a Fatal
// result (the plugin's own answer to a stored value that is not a provider).
[[nodiscard]] RequestResult run_on_provider(const Plugin& plugin,
                                            std::optional<json::JsonValue> provider,
                                            std::optional<std::string_view> upstream_body);

int info(const Options& options);
int run(const Options& options);
int replay(const Options& options);

}  // namespace corvane::host
