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
# PEERS (ON or OFF; default ON when the peers' packages are installed), BENCH_BUILD_DIR (the `bench`
# preset's build folder, default build/bench), RESULTS (the table's file, default
# bench/RESULTS.md), REPLAY_LINES (the replay's lines, default 100000).
#
# Before and after in the same run: BEFORE_COMMIT (a commit, e.g. BEFORE_COMMIT=60c4777) has the
# plugin library of that commit built here, from a temporary git worktree with the same `bench`
# preset, and measured beside this build's; BEFORE_PLUGIN names an earlier build's plugin library
# instead (a path from the repository's root, or an absolute one). BEFORE_LABEL says what it is
# (default: "commit" and the short hash, or "before"). RESULTS.md then opens with the before/after
# section.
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

build=${BENCH_BUILD_DIR:-build/bench}
table=${RESULTS:-bench/RESULTS.md}
cmake --preset bench -B "$build" -DCORVANE_BENCH_PEERS="$PEERS" >/dev/null
cmake --build "$build" -j "$jobs" --target corvane_bench corvane-host corvane

results=$build/results.json

before_plugin=${BEFORE_PLUGIN:-}
before_label=${BEFORE_LABEL:-}
if [ -n "${BEFORE_COMMIT:-}" ]; then
  if [ -n "$before_plugin" ]; then
    echo "run-benchmarks: BEFORE_COMMIT and BEFORE_PLUGIN are both set; give one" >&2
    exit 2
  fi
  commit=$(git rev-parse --verify --quiet "$BEFORE_COMMIT^{commit}") || {
    echo "run-benchmarks: BEFORE_COMMIT=$BEFORE_COMMIT is not a commit" >&2
    exit 2
  }
  [ -n "$before_label" ] || before_label="commit $(git rev-parse --short "$commit")"
  # The commit's tree in a worktree of its own, built with the same preset and the plugin
  # target alone (the peers belong to the benchmark program, not to the plugin); only its plugin
  # library is kept.
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-before.XXXXXX")
  remove_scratch() {
    git worktree remove --force "$scratch/src" 2>/dev/null || true
    rm -rf "$scratch"
  }
  trap remove_scratch EXIT
  git worktree add --quiet --detach "$scratch/src" "$commit"
  echo "run-benchmarks: building the plugin of $before_label" >&2
  cmake -S "$scratch/src" --preset bench -DCORVANE_BENCH_PEERS=OFF >/dev/null
  cmake --build "$scratch/src/build/bench" -j "$jobs" --target corvane >/dev/null
  mkdir -p "$build/before"
  before_plugin=$build/before/libcorvane-$(git rev-parse --short "$commit").so
  cp "$scratch/src/build/bench/bin/libcorvane.so" "$before_plugin"
  remove_scratch
  trap - EXIT
fi
if [ -n "$before_plugin" ]; then
  [ -f "$before_plugin" ] || { echo "run-benchmarks: $before_plugin is not a file" >&2; exit 2; }
  export CORVANE_BENCH_BEFORE_PLUGIN=$before_plugin
  export CORVANE_BENCH_BEFORE_LABEL=${before_label:-before}
fi

# JSON on standard output into the results file; the console table goes to standard error as
# it is measured, through a pipe: opened by its name, a standard error redirected to a file would
# be truncated, and what the script wrote there before lost.
"$build/bin/corvane_bench" \
  --benchmark_format=json \
  --benchmark_out=/dev/stderr --benchmark_out_format=console \
  --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_min_time="$min_time" \
  --benchmark_filter="$filter" 2>&1 >"$results" | cat >&2

# corvane-host replay on 100,000 lines, each a provider and the bundled 0.5 KB answer: the best
# of five runs, in lines per second.
replay_lines=${REPLAY_LINES:-100000}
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
  --command "${BEFORE_COMMIT:+BEFORE_COMMIT=$BEFORE_COMMIT }scripts/run-benchmarks.sh" \
  >"$table"
echo "run-benchmarks: wrote $table (raw results in $results)" >&2
