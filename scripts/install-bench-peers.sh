#!/usr/bin/env bash
# Installs, from Debian's packages, what the benchmarks build with: Google Benchmark and the peer
# JSON libraries that CORVANE_BENCH_PEERS compares with (RapidJSON, simdjson, nlohmann/json).
set -euo pipefail

packages=(libbenchmark-dev rapidjson-dev libsimdjson-dev nlohmann-json3-dev)

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

# The package lists may be missing or old on a fresh machine.
if ! apt-cache show "${packages[@]}" >/dev/null 2>&1; then
  "${as_root[@]}" apt-get update
fi
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends \
  "${packages[@]}"
