// The list of peers built into this program.
#include "peers.h"

#include <array>

namespace corvane::bench {

std::span<const Peer> peers() {
#if CORVANE_BENCH_PEERS
  static const std::array<Peer, 4> ALL = {RAPIDJSON_PEER, SIMDJSON_DOM_PEER, SIMDJSON_ONDEMAND_PEER,
                                          NLOHMANN_PEER};
  return ALL;
#else
  return {};
#endif
}

}  // namespace corvane::bench
