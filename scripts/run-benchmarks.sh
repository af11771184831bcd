#!/usr/bin/env bash
# Builds the benchmarks (the `bench` preset: Release, tests off; with the peer JSON libraries
# when their packages are installed), runs every benchmark with a few repetitions and writes
# the table of medians and ratios to bench/RESULTS.md.
#
# The repetitions of all benchmarks run interleaved in random order, so that a busy spell of the
# machine falls on many benchmarks a little rather than on one; the table takes the medians.
#
# Environment: REPETITIONS (default 7), MIN_TIME in seconds per benchmark and repetition
# (default 0.1; the largest bodies take at least 1 s), FILTER (a --benchmark_filter regex, default all), JOBS (build jobs, default 8),
# PEERS (ON or OFF; default ON when the peers' packages are installed), BEFORE (the results JSON
# of an earlier build's run, for RESULTS.md's before/after section) and BEFORE_LABEL (what that
# build was).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

repetitions=${REPETITIONS:-7}
min_time=${MIN_TIME:-0.1}
filter=${FILTER:-.}
jobs=${JOBS:-8}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo '?'; }

peer_packages=(rapidjson-dev libsimdjson-dev nlohmann-json3-dev)
if [ -z "${PEERS:-}" ]; then
  PEERS=ON
  for package in "${peer_packages[@]}"; do
    if ! installed "$package"; then
      echo "run-benchmarks: $package is not installed, building without the peers" \
           "(scripts/install-bench-peers.sh installs them)" >&2
      PEERS=OFF
    fi
  done
fi

cmake --preset bench -DCORVANE_BENCH_PEERS="$PEERS" >/dev/null
cmake --build --preset bench -j "$jobs" --target corvane_bench corvane-host corvane

build=build/bench
results=$build/results.json
# JSON on standard output into the results file; the console table goes to standard error as
# it is measured.
"$build/bin/corvane_bench" \
  --benchmark_format=json \
  --benchmark_out=/dev/stderr --benchmark_out_format=console \
  --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_min_time="$min_time" \
  --benchmark_filter="$filter" >"$results"

# corvane-host replay on 100,000 lines, each a provider and the bundled 0.5 KB answer: the best
# of five runs, in lines per second.
replay_lines=100000
replay_input=$build/replay-100k.jsonl
python3 - "$replay_input" "$replay_lines" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
with open("examples/provider.json", encoding="utf-8") as f:
    provider = json.load(f)
with open("examples/upstream_answer.json", encoding="utf-8") as f:
    body = f.read()
line = json.dumps({"provider": provider, "body": body}) + "\n"
with open(path, "w", encoding="utf-8") as out:
    out.write(line * count)
PY
replay_best=""
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  "$build/bin/corvane-host" replay "$replay_input" >/dev/null
  end=$(date +%s%N)
  elapsed=$(( end - start ))
  if [ -z "$replay_best" ] || [ "$elapsed" -lt "$replay_best" ]; then replay_best=$elapsed; fi
done
replay_seconds=$(python3 -c "print($replay_best / 1e9)")
replay_line_bytes=$(( $(wc -c <"$replay_input") / replay_lines ))
echo "run-benchmarks: replay of $replay_lines lines took ${replay_seconds} s (best of 5)" >&2

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
compiler_version=$("${compiler:-c++}" --version | head -n 1)
versions="Google Benchmark $(version libbenchmark-dev)"
if [ "$PEERS" = ON ]; then
  versions+=", RapidJSON $(version rapidjson-dev), simdjson $(version libsimdjson-dev)"
  versions+=", nlohmann/json $(version nlohmann-json3-dev) (Debian packages)"
fi

python3 bench/results_table.py "$results" \
  --compiler "$compiler_version" \
  --versions "$versions" \
  --replay "$replay_lines,$replay_seconds,$replay_line_bytes" \
  --command "scripts/run-benchmarks.sh" \
  ${BEFORE:+--before "$BEFORE" --before-label "${BEFORE_LABEL:-before}"} >bench/RESULTS.md
echo "run-benchmarks: wrote bench/RESULTS.md (raw results in $results)" >&2
