#!/usr/bin/env bash
# The nginx module in one command: builds it (default preset) when it is not built yet, starts
# Debian's nginx with it and an upstream of its own on loopback, asks it once for an image,
# prints the answer and stops nginx. BUILD_DIR names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-nginx-module.sh

exec python3 tests/nginx/gateway.py --module "$build/bin/ngx_http_corvane_module.so" \
  --plugin "$build/bin/libcorvane.so"
