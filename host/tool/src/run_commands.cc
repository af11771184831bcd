// corvane-host info and run, and loading the plugin for every command.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bundled_examples.h"
#include "commands.h"
#include "corvane/host/request.h"
#include "corvane/json/reader.h"
#include "corvane/json/writer.h"
#include "exit_status.h"
#include "io.h"
#include "plugin_location.h"
#include "report.h"

namespace corvane::host {
namespace {

// The provider that `run` stores, if any; the error is the exit status, after the complaint.
Result<std::optional<json::JsonValue>, int> run_provider(const Options& options) {
  switch (options.provider_source) {
    case ProviderSource::Bundled: {
      auto value = json::parse_json(bundled::PROVIDER_JSON);
      if (!value)
        return unexpected(report(EXIT_SOFTWARE, "the bundled provider is not JSON: " +
                                                    value.error().display()));
      return std::optional<json::JsonValue>(std::move(*value));
    }
    case ProviderSource::Text: {
      auto value = json::parse_json(options.provider_argument);
      if (!value)
        return unexpected(usage_error("--provider-json is not JSON: " + value.error().display()));
      return std::optional<json::JsonValue>(std::move(*value));
    }
    case ProviderSource::File: {
      const std::string& path = options.provider_argument;
      auto text = read_input(path);
      if (!text)
        return unexpected(report(EXIT_NO_INPUT, "cannot read provider file " + in_quotes(path) +
                                                    ": " + text.error()));
      auto value = json::parse_json(*text);
      if (!value)
        return unexpected(report(EXIT_DATA, "provider file " + in_quotes(path) +
                                                " is not JSON: " + value.error().display()));
      return std::optional<json::JsonValue>(std::move(*value));
    }
    case ProviderSource::None:
      break;
  }
  return std::optional<json::JsonValue>();
}

}  // namespace

RequestResult run_on_provider(const Plugin& plugin, std::optional<json::JsonValue> provider,
                              std::optional<std::string_view> upstream_body) {
  if (!provider || provider->is_null()) {
    std::optional<protocol::SharedValue> shared;
    if (provider) shared.emplace(std::move(*provider));
    return run_request(plugin, shared ? &*shared : nullptr, upstream_body,
                       OnExhaustedMemory::EndProcess);
  }
  auto route = Route::from_value(std::move(*provider));
  if (!route) {
    RequestResult refused;
    refused.outcome = RequestOutcome::Fatal;
    refused.message = std::move(route.error());
    return refused;
  }
  return run_request(plugin, &route->provider(), upstream_body, OnExhaustedMemory::EndProcess);
}

Result<Plugin, int> load_plugin(const Options& options) {
  std::filesystem::path path;
  if (options.plugin) {
    path = *options.plugin;
  } else {
    auto found = find_default_plugin();
    if (!found) return unexpected(report(EXIT_UNAVAILABLE, found.error()));
    path = std::move(*found);
  }
  auto plugin = Plugin::load(path);
  if (!plugin) return unexpected(report(EXIT_UNAVAILABLE, plugin.error()));
  return std::move(*plugin);
}

int info(const Options& options) {
  auto plugin = load_plugin(options);
  if (!plugin) return plugin.error();
  Descriptor descriptor = plugin->info();
  std::string text;
  text += "name: ";
  text += plugin->name();
  text += "\nversion: ";
  text += descriptor.version();
  text += "\ndescription: ";
  text += descriptor.description();
  text += "\ndefault_config: ";
  text += json::write_json_compact(descriptor.default_config()).view();
  text += "\n";
  if (!write_out(text)) return output_error();
  return EXIT_SUCCEEDED;
}

int run(const Options& options) {
  auto provider = run_provider(options);
  if (!provider) return provider.error();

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
  RequestResult result = run_on_provider(*plugin, std::move(*provider), body);
  switch (result.outcome) {
    case RequestOutcome::Converted:
      if (!write_out(result.converted_body->view())) return output_error();
      return EXIT_SUCCEEDED;
    case RequestOutcome::Unchanged:
      if (!write_out(body)) return output_error();
      return EXIT_SUCCEEDED;
    case RequestOutcome::Failed:
      print_error("error: ", result.message);
      return EXIT_FAILED;
    case RequestOutcome::Fatal:
      print_error("fatal: ", result.message);
      return EXIT_FATAL;
  }
  return EXIT_FATAL;
}

}  // namespace corvane::host
