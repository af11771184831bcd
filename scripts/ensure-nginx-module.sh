# Sourced by the scripts that run the nginx module: sets `build` (BUILD_DIR, default
# build/default) and builds the module and the plugin there (default preset) when either is
# missing.
build="${BUILD_DIR:-build/default}"
if [ ! -f "$build/bin/ngx_http_corvane_module.so" ] || [ ! -f "$build/bin/libcorvane.so" ]; then
  cmake --preset default >/dev/null
  cmake --build "$build" --target corvane_nginx_module corvane
fi
