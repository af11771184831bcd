#!/usr/bin/env bash
# The gateway benchmark: builds the nginx module (default preset) when it is not built yet and
# runs bench/nginx/bench.py, which drives Debian's nginx with wrk on loopback for about three minutes
# and writes bench/nginx/RESULTS.md. SECONDS_PER_RUN and ROUNDS adjust it; needs the wrk package.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-nginx-module.sh

exec python3 bench/nginx/bench.py --module "$build/bin/ngx_http_corvane_module.so" \
  --plugin "$build/bin/libcorvane.so" --seconds "${SECONDS_PER_RUN:-2}" --rounds "${ROUNDS:-9}"
