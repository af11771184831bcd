#!/usr/bin/env bash
# resty.corvane against the nginx module: builds the module, the plugin and the C API (default
# preset) when they are not built yet and runs bench/nginx/lua_bench.py, which drives Debian's
# nginx with both (and its Lua module) under wrk on loopback for about a minute and writes
# bench/nginx/LUA_RESULTS.md (or RESULTS, a file). SECONDS_PER_RUN and ROUNDS adjust it; needs
# wrk, libnginx-mod-http-lua and lua-resty-core.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-nginx-module.sh
[ -f "$build/bin/libcorvane-c.so.0" ] || cmake --build "$build" --target corvane_c

exec python3 bench/nginx/lua_bench.py --module "$build/bin/ngx_http_corvane_module.so" \
  --plugin "$build/bin/libcorvane.so" --c-library "$build/bin/libcorvane-c.so.0" \
  --seconds "${SECONDS_PER_RUN:-2}" --rounds "${ROUNDS:-9}" \
  --results "${RESULTS:-bench/nginx/LUA_RESULTS.md}" ${SIZES:+--sizes "$SIZES"}
