// The table of texts that every host gives alike (tests/text_cases.json), read for the C++ tests
// of the hosts: corvane-host's and the C API's.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/json/reader.h"

namespace corvane::testing_texts {

struct TextCase {
  std::string name;
  std::string provider;             // the provider's JSON text
  std::optional<std::string> body;  // the upstream answer; none when the route is refused
  bool refused = false;             // making the route fails with `text`; else the conversion does
  std::string text;
};

// Every case of the file at `path`; throws std::runtime_error when it cannot be read as one.
inline std::vector<TextCase> read_text_cases(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (!file) throw std::runtime_error("cannot read " + path);
  auto table = json::parse_json(bytes.str());
  if (!table) throw std::runtime_error(path + " is not JSON: " + table.error().display());
  const auto text_of = [&](const json::JsonValue& row, const char* member) {
    const json::JsonValue* value = row.if_object() ? row.if_object()->find(member) : nullptr;
    if (value == nullptr || !value->is_string())
      throw std::runtime_error(path + ": a case without the string \"" + member + "\"");
    return *value->if_string();
  };
  const json::JsonValue* rows = table->if_object() ? table->if_object()->find("cases") : nullptr;
  if (rows == nullptr || !rows->if_array()) throw std::runtime_error(path + ": no \"cases\"");
  std::vector<TextCase> cases;
  for (const json::JsonValue& row : *rows->if_array()) {
    TextCase one{text_of(row, "name"), text_of(row, "provider"), std::nullopt, false,
                 text_of(row, "text")};
    const std::string outcome = text_of(row, "outcome");
    one.refused = outcome == "refused";
    if (!one.refused) {
      if (outcome != "failed") throw std::runtime_error(path + ": outcome " + outcome);
      one.body = text_of(row, "body");
    }
    cases.push_back(std::move(one));
  }
  if (cases.empty()) throw std::runtime_error(path + ": no cases");
  return cases;
}

}  // namespace corvane::testing_texts
