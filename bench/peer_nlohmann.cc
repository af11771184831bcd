// nlohmann/json as a peer: json::parse without exceptions, and dump().
#include <nlohmann/json.hpp>

#include "peers.h"

namespace corvane::bench {
namespace {

using nlohmann::json;

// Passes null through, so convert can nest lookups without a test at each step: if "choices" is
// missing, every call around it returns null too. The result points into the document and lasts no
// longer than it.
const json* member(const json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto found = value->find(key);
  return found == value->end() ? nullptr : &*found;
}

const json* first(const json* value) {
  if (value == nullptr || !value->is_array() || value->empty()) return nullptr;
  return &(*value)[0];
}

json read(const Body& body) {
  // With exceptions off, malformed text gives a discarded value, which both callers test for.
  return json::parse(body.data(), body.data() + body.size(), nullptr, /*allow_exceptions=*/false);
}

bool parse(const Body& body) { return !read(body).is_discarded(); }

std::size_t convert(const Body& body, std::string* written) {
  json document = read(body);
  if (document.is_discarded()) return 0;
  const json* image = member(
      first(member(member(first(member(member(&document, "output"), "choices")), "message"),
                   "content")),
      "image");
  if (image == nullptr || !image->is_string()) return 0;

  json item = json::object();
  item["url"] = image->get_ref<const std::string&>();
  // The default object type sorts its keys, so "created" is written before "data" whatever the
  // insertion order.
  json answer = json::object();
  answer["created"] = unix_seconds_low32();
  answer["data"] = json::array({std::move(item)});
  std::string out = answer.dump();
  if (written != nullptr) *written = out;
  return out.size();
}

}  // namespace

const Peer NLOHMANN_PEER = {"nlohmann", &parse, &parse, &convert};

}  // namespace corvane::bench
