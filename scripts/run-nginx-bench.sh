#!/usr/bin/env bash
# The gateway benchmark: builds the nginx module (default preset) when it is not built yet and
# runs bench/nginx/bench.py, which drives Debian's nginx with wrk on loopback for about six
# minutes, then bench/nginx/callgrind_map.py (about two minutes; skipped without valgrind, or
# with MAP=0), which counts the instructions of each kind of answer on one nginx process. Both
# write their tables into bench/nginx/RESULTS.md (or RESULTS, a file). SECONDS_PER_RUN and ROUNDS
# adjust the tail latency part, SMALL_SECONDS and SMALL_ROUNDS the interleaved 0.5 KB answers and
# the added latency, MAP_REQUESTS the requests of each kind that callgrind counts; CACHE=1 adds
# callgrind's cache model and its table of misses per request, beside the benchmark program's warm
# loop when build/bench holds corvane_bench (scripts/run-benchmarks.sh builds it); needs the wrk
# package.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-nginx-module.sh

results="${RESULTS:-bench/nginx/RESULTS.md}"
module="$build/bin/ngx_http_corvane_module.so"
plugin="$build/bin/libcorvane.so"
python3 bench/nginx/bench.py --module "$module" --plugin "$plugin" \
  --seconds "${SECONDS_PER_RUN:-2}" --rounds "${ROUNDS:-9}" \
  --small-seconds "${SMALL_SECONDS:-1}" --small-rounds "${SMALL_ROUNDS:-25}" \
  --results "$results"
if [[ "${MAP:-1}" != 0 ]] && command -v valgrind >/dev/null; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cache=()
  if [[ "${CACHE:-0}" != 0 ]]; then
    cache=(--cache)
    [ -x build/bench/bin/corvane_bench ] && cache+=(--bench build/bench/bin/corvane_bench)
  fi
  python3 bench/nginx/callgrind_map.py --module "$module" --plugin "$plugin" \
    --keep "$scratch" --write --results "$results" --requests "${MAP_REQUESTS:-2000}" \
    "${cache[@]}"
fi
