// The model provider record and its converter references, read from a JsonValue in the keyed
// (object) or positional (array) form, with the exact error texts of the readers.
#pragma once

#include "corvane/standard.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "corvane/json/value.h"
#include "corvane/result.h"

namespace corvane::protocol {

// The failure of reading a record. The input is a value, not text, so `line` and `column` are
// 0 for every error the readers make.
struct RecordError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // Error("<message, escaped as a found string>", line: <line>, column: <column>)
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// The records read in place: every member checked by its rule, each kept as the address of its
// part of the value (a string member's std::string, a converter's configuration), null where an
// optional member is absent or null. Valid while the value is unchanged (for a stored value:
// while its shard's shared lock is held). The owned records are made from views, so both give
// the same records and the same errors.
struct ConfiguredPluginView {
  const std::string* name = nullptr;
  const json::JsonValue* config = nullptr;

  // Reads an object by member names or a two-element array by position.
  [[nodiscard]] static Result<ConfiguredPluginView, RecordError> read(
      const json::JsonValue& value);
};

// What a reading error says of a value of the wrong type found at the api_key's place, the one
// member that holds a credential. The plugin's own reading describes it as it does every found
// value. A host making a route asks for the value to be left out, since its refusal goes where
// the credential need not (nginx -t's output, a gateway's log at start); no other member and no
// other text is touched.
enum class ApiKeyInErrors : bool {
  Described,  // "invalid type: integer `7`, expected a string"
  Redacted,   // "invalid type: integer `<redacted>`, expected a string": the kind, not the value
};

struct ProviderView {
  const std::string* name = nullptr;
  const std::string* api_url = nullptr;
  const std::string* api_key = nullptr;  // null: absent
  std::uint32_t weight = 0;
  const std::string* target_model_name = nullptr;  // null: absent
  std::optional<ConfiguredPluginView> request_converter;
  std::optional<ConfiguredPluginView> response_converter;

  // Reads an object by member names or a seven-element array by position; any other kind
  // fails with the type error whose expected text is "struct Provider". `api_key` chooses how
  // an api_key of the wrong type is described; the verdict is the same either way.
  [[nodiscard]] static Result<ProviderView, RecordError> read(
      const json::JsonValue& value, ApiKeyInErrors api_key = ApiKeyInErrors::Described);
};

// A reference to a converter plugin: its name and its configuration value, kept unchanged.
struct ConfiguredPlugin {
  std::string name;
  json::JsonValue config;

  // Reads an object by member names or a two-element array by position; takes `value` by
  // ownership and moves the name and the configuration out of it.
  [[nodiscard]] static Result<ConfiguredPlugin, RecordError> from_json(json::JsonValue value);
  // The record a view stands for, copied out of the value it reads.
  [[nodiscard]] static ConfiguredPlugin from_view(const ConfiguredPluginView& view);

  friend bool operator==(const ConfiguredPlugin&, const ConfiguredPlugin&) = default;
};

// A model provider's configuration. Only `api_url` is acted on; the rest is read, checked and
// carried. `api_key` is a credential: printing a Provider never shows it.
struct Provider {
  std::string name;
  std::string api_url;
  std::optional<std::string> api_key;
  std::uint32_t weight = 0;
  std::optional<std::string> target_model_name;
  std::optional<ConfiguredPlugin> request_converter;
  std::optional<ConfiguredPlugin> response_converter;

  // Reads an object by member names or a seven-element array by position; any other kind
  // fails with the type error whose expected text is "struct Provider". Takes `value` by
  // ownership, reads it (ProviderView::read) and moves strings and converter configurations
  // out of it into the record.
  [[nodiscard]] static Result<Provider, RecordError> from_json(json::JsonValue value);
  // The record a view stands for, copied out of the value it reads.
  [[nodiscard]] static Provider from_view(const ProviderView& view);

  friend bool operator==(const Provider&, const Provider&) = default;
};

// Print the records for diagnostics, strings quoted and escaped as in the readers' errors. An
// `api_key` shows only as <redacted> or <absent>, and a converter's `config` only by its kind and
// size, since it may hold credentials of its own.
std::ostream& operator<<(std::ostream& out, const Provider& provider);
std::ostream& operator<<(std::ostream& out, const ConfiguredPlugin& plugin);

}  // namespace corvane::protocol
