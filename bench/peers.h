// The peer JSON libraries that the benchmarks compare with, each doing the reader's work and
// the plugin's whole conversion in its own idiom. Built with CORVANE_BENCH_PEERS; without it the
// list is empty.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "body.h"

namespace corvane::bench {

struct Peer {
  // The name in benchmark names and in the table: rapidjson, simdjson_dom, simdjson_ondemand,
  // nlohmann.
  std::string_view name;
  // Parses the body into the peer's document tree with its full validation and drops the tree;
  // false when the peer rejects the body. Null for a peer without a document tree (On Demand).
  bool (*parse)(const Body& body);
  // Reads every value of the body, which is what the start-up check asks of each peer; false
  // when the peer rejects the body.
  bool (*validate)(const Body& body);
  // The plugin's job written with this peer: parse the body, walk output → choices[0] →
  // message → content[0] → image, build {"created":N,"data":[{"url":...}]} and write it into a
  // new buffer of the peer's (with the peer's own writer where it has one). Returns the size of
  // the written answer, 0 when the body holds no image; copies the answer into `*written` when
  // `written` is not null.
  std::size_t (*convert)(const Body& body, std::string* written);
};

[[nodiscard]] std::span<const Peer> peers();

// Each peer's entry, defined beside its code.
extern const Peer RAPIDJSON_PEER;
extern const Peer SIMDJSON_DOM_PEER;
extern const Peer SIMDJSON_ONDEMAND_PEER;
extern const Peer NLOHMANN_PEER;

}  // namespace corvane::bench
