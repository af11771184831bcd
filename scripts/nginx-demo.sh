#!/usr/bin/env bash
# The nginx module in one command: builds it (default preset) when it is not built yet, starts
# Debian's nginx with it and an upstream of its own on loopback, asks it once for an image,
# prints the answer and stops nginx. BUILD_DIR names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build/default}"

if [ ! -f "$build/bin/ngx_http_corvane_module.so" ] || [ ! -f "$build/bin/libcorvane.so" ]; then
  cmake --preset default >/dev/null
  cmake --build "$build" --target corvane_nginx_module corvane
fi

exec python3 tests/nginx/gateway.py --module "$build/bin/ngx_http_corvane_module.so" \
  --plugin "$build/bin/libcorvane.so"
