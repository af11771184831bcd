// This project's side of the benchmarks: the reader linked into this program, and the plugin
// loaded from its shared library the way a host loads it; beside it, when asked for, an earlier
// build's plugin library in the same process, measured by the same benchmarks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "body.h"
#include "corvane/host/loader.h"
#include "corvane/protocol/http_context.h"

namespace corvane::bench {

// parse_json on the body; false when it rejects it. The document is dropped.
[[nodiscard]] bool own_parse(const Body& body);
// read_string_at on the body, at the image's path as the plugin walks it: whether it reads the
// body and finds the image it holds (for a document that is no answer: finds none).
[[nodiscard]] bool own_read_image(const Body& body);

// The plugin library built beside this program, loaded once with dlopen on first use. Exits
// the process with the loader's error when it cannot be loaded.
[[nodiscard]] const host::Plugin& plugin();

// The earlier build's plugin library named by CORVANE_BENCH_BEFORE_PLUGIN, loaded once on first
// use beside plugin() (each library keeps its code and data to itself: it exports only its two
// entry points and is loaded with RTLD_LOCAL); null when the variable is unset or empty. Exits
// the process with the loader's error when it cannot be loaded.
[[nodiscard]] const host::Plugin* before_plugin();
// What the earlier build is, from CORVANE_BENCH_BEFORE_LABEL ("before" when it is unset).
[[nodiscard]] std::string before_label();

// The provider of the multimodal-generation endpoint, as a host keeps it for the route: parsed
// once, shared by the contexts of every request (one per thread, as a host with several threads
// keeps it).
[[nodiscard]] protocol::SharedValue provider_value();

// A context as a host fills it for a request: `provider` under "model_proxy:provider" and
// `body` as the upstream body, lent in place (the body must outlive the context).
[[nodiscard]] std::unique_ptr<protocol::HttpContext> make_context(const Body& body);

// One request through `loaded` on a context made beforehand: execute, one drive, release.
// True on success (the converted body, if one was made, is then in the context); false on
// failure, with the plugin's message in `*failure` when `failure` is not null.
[[nodiscard]] bool run_request(const host::Plugin& loaded, protocol::HttpContext& context,
                               std::string* failure);

// One whole request as a host pays for it: a fresh context on the stack with `provider` stored
// and `body` lent to it, execute and one drive of `loaded`, the converted body read (its size is
// returned, 0 on failure), and everything released.
[[nodiscard]] std::size_t run_fresh_request(const host::Plugin& loaded, const Body& body,
                                            const protocol::SharedValue& provider);

}  // namespace corvane::bench
