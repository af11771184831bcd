#!/usr/bin/env bash
# resty.corvane against the nginx module and a hand-written lua-cjson filter: builds the module,
# the plugin and the C API (default preset) when they are not built yet and runs
# bench/nginx/lua_bench.py, which drives Debian's nginx with them (and its Lua module) under wrk
# on loopback at 0.5 KB, 64 KB and 4 MB answers for about ten minutes and writes
# bench/nginx/LUA_RESULTS.md (or RESULTS, a file). SECONDS_PER_RUN, ROUNDS and SIZES (e.g.
# "0.5 KB,4 MB") adjust it; needs wrk, libnginx-mod-http-lua and lua-resty-core, and lua-cjson
# for the filter (its column is left out without it). BASELINE names another version's
# bindings/lua to measure beside this one (its ratios are added to the table).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-nginx-module.sh
[ -f "$build/bin/libcorvane-c.so.0" ] || cmake --build "$build" --target corvane_c

exec python3 bench/nginx/lua_bench.py --module "$build/bin/ngx_http_corvane_module.so" \
  --plugin "$build/bin/libcorvane.so" --c-library "$build/bin/libcorvane-c.so.0" \
  --seconds "${SECONDS_PER_RUN:-2}" --rounds "${ROUNDS:-9}" \
  --results "${RESULTS:-bench/nginx/LUA_RESULTS.md}" ${SIZES:+--sizes "$SIZES"} \
  ${BASELINE:+--baseline "$BASELINE"}
