#!/usr/bin/env bash
# Builds the Debian packages from the committed tree as Debian's builders do (dpkg-buildpackage
# -b -us -uc, the package's own tests included), checks them with lintian, installs them with
# apt-get install ./*.deb, runs Debian's nginx from a scratch prefix with the installed module and
# plugin, checks corvane-host, pkg-config, the shipped documentation, examples and manual page,
# the example host (built) and the example configuration (nginx -t as shipped), then purges them
# and checks that no module stays enabled. Needs root (it installs packages); packages it needs
# are installed first. Its nginx listens on CORVANE_TEST_ADDRESS (127.0.0.1 unless set).
#
#   scripts/test-debian-packages.sh [--debs DIR]
#
# --debs DIR tests the packages already built there (by scripts/build-debian-packages.sh) instead
# of building them.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --debs) debs="$2"; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 64 ;;
  esac
  shift
done

[ "$(id -u)" = 0 ] || { echo "run as root: the test installs and removes packages" >&2; exit 77; }
packages=(corvane libcorvane-dev libnginx-mod-http-corvane lua-resty-corvane python3-corvane libcorvane-c0)
enabled_link=/etc/nginx/modules-enabled/50-mod-http-corvane.conf
export DEBIAN_FRONTEND=noninteractive

fail() { echo "FAIL: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# What building and testing need: the build dependencies as debian/control states them (the
# package's tests' included), lintian, Debian's nginx, curl, man-db for the manual page,
# mmdebstrap for a machine that has nothing but nginx, and LuaJIT and python3 for the bindings:
# luajit2, the branch that Debian's nginx Lua module is built on (the luajit package conflicts
# with it), and that module for resty.corvane in nginx.
tools=(dpkg-dev debhelper lintian nginx curl man-db mmdebstrap luajit2 python3 libnginx-mod-http-lua
       lua-resty-core)
missing=()
for package in "${tools[@]}"; do installed "$package" || missing+=("$package"); done
if [ ${#missing[@]} -gt 0 ] || ! dpkg-checkbuilddeps debian/control 2>/dev/null; then
  echo "== installing what the build and the test need"
  apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${missing[@]}"
  apt-get build-dep -y -qq --no-install-recommends ./
fi

address=${CORVANE_TEST_ADDRESS:-127.0.0.1}
case "$address" in
  127.*) host=$address ;;
  ::1) host="[::1]" ;;
  *) fail "CORVANE_TEST_ADDRESS=$address is not a loopback address (127.0.0.0/8 or ::1)" ;;
esac
example_conf=/etc/nginx/conf.d/corvane.conf
example_log=/var/log/nginx/corvane-access.log
[ ! -e "$example_conf" ] || fail "$example_conf exists; the test puts the shipped example there"
for package in "${packages[@]}"; do
  ! installed "$package" || fail "$package is already installed; purge it before testing the packages"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-debtest.XXXXXX")
nginx_pid=""
packages_installed=false
example_log_was_there=false
[ ! -e "$example_log" ] || example_log_was_there=true
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid"
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if $packages_installed; then apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -f "$example_conf"
  $example_log_was_there || rm -f "$example_log"
  rm -rf "$scratch"
}
trap cleanup EXIT

if [ -z "$debs" ]; then
  debs="$scratch/debs"
  # With the package's tests, as a plain dpkg-buildpackage -b -us -uc runs them.
  bash scripts/build-debian-packages.sh --check "$debs"
fi
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb_files=()
for package in "${packages[@]}"; do
  file="$debs/${package}_${version}_${arch}.deb"
  [ -f "$file" ] || file="$debs/${package}_${version}_all.deb"  # the bindings hold no machine code
  [ -f "$file" ] || fail "no package $package in $debs"
  deb_files+=("$(realpath "$file")")
done

echo "== lintian"
lintian --fail-on error,warning "$debs"/*.changes || fail "lintian reports errors or warnings"

echo "== what the module package depends on"
module_depends=$(dpkg-deb -f "${deb_files[2]}" Depends)
echo "$module_depends"
nginx_abi=$(dpkg-query -W -f='${Provides}' nginx | grep -o 'nginx-abi-[^ ,]*') || fail "nginx provides no ABI"
grep -q "$nginx_abi" <<<"$module_depends" || fail "the module does not depend on $nginx_abi"
grep -q "corvane (= $version)" <<<"$module_depends" || fail "the module does not depend on corvane $version"

echo "== a fresh Debian machine with nginx alone (no compiler) installs the runtime packages"
# mmdebstrap makes the machine from Debian's archive, runs the check in it and discards it.
cat > "$scratch/fresh-machine.sh" <<EOF
set -e
if command -v cc || command -v c++; then echo "the machine has a compiler" >&2; exit 1; fi
apt-get install -y -qq -o Dpkg::Use-Pty=0 /tmp/$(basename "${deb_files[0]}") /tmp/$(basename "${deb_files[2]}") >/dev/null
# the module's example configuration, as shipped, where its first lines say it can go
cp /usr/share/doc/libnginx-mod-http-corvane/examples/corvane.conf /etc/nginx/conf.d/
nginx -t -q
corvane-host info | grep -qx "version: $version"
EOF
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mmdebstrap --quiet --variant=apt --include=nginx \
  --customize-hook="copy-in ${deb_files[0]} ${deb_files[2]} $scratch/fresh-machine.sh /tmp" \
  --customize-hook='chroot "$1" sh /tmp/fresh-machine.sh' \
  "$codename" /dev/null || fail "the packages do not install and load on a machine with nginx alone"

echo "== apt-get install ./*.deb"
packages_installed=true
apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends "${deb_files[@]}"

echo "== every library the installed programs load comes from a package they depend on"
check_closure() {  # package, its ELF files
  local package=$1; shift
  local closure
  closure=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
              --no-breaks --no-replaces --no-enhances "$package" | grep -v '^ ' | sed 's/:.*//' | sort -u)
  for elf in "$@"; do
    while read -r library; do
      # dpkg knows a file by the path its package ships, which /usr merging may have moved.
      owner=""
      for path in "$library" "$(realpath "$library")" "${library#/usr}" "/usr${library}"; do
        owner=$(dpkg -S "$path" 2>/dev/null | head -1 | sed 's/[:,].*//') && [ -n "$owner" ] && break
      done
      [ -n "$owner" ] || fail "$elf needs $library, which no package owns"
      grep -qx "$owner" <<<"$closure" || fail "$elf needs $library from $owner, which $package does not depend on"
    done < <(ldd "$elf" | awk '/=> \// {print $3}')
  done
}
check_closure corvane /usr/bin/corvane-host "/usr/lib/$multiarch/corvane/libcorvane.so"
check_closure libcorvane-c0 "/usr/lib/$multiarch/libcorvane-c.so.0"
check_closure libnginx-mod-http-corvane /usr/lib/nginx/modules/ngx_http_corvane_module.so

echo "== the C API's library in the package named after its SONAME, which its users depend on"
c_library="/usr/lib/$multiarch/libcorvane-c.so.0"
soname=$(objdump -p "$c_library" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libcorvane-c.so.0 ] || fail "$c_library has the SONAME '$soname'"
[ "$(dpkg -S "$c_library" | sed 's/:.*//')" = libcorvane-c0 ] || fail "$c_library is not libcorvane-c0's"
grep -q '^libcorvane-c.so.0 libcorvane-c0 ' "$(dpkg-query --control-path libcorvane-c0 symbols)" ||
  fail "libcorvane-c0 has no symbols file for libcorvane-c.so.0"
for package in libcorvane-dev lua-resty-corvane python3-corvane; do
  dpkg-query -W -f='${Depends}' "$package" | grep -q 'libcorvane-c0 (' ||
    fail "$package does not depend on libcorvane-c0"
done

echo "== the module is enabled the Debian way and the stock configuration still loads"
[ "$(readlink "$enabled_link")" = /usr/share/nginx/modules-available/mod-http-corvane.conf ] ||
  fail "$enabled_link does not point at the module's snippet"
grep -qx 'load_module modules/ngx_http_corvane_module.so;' /usr/share/nginx/modules-available/mod-http-corvane.conf ||
  fail "the module's snippet does not load the module"
nginx -t -q || fail "nginx -t fails on the stock configuration with the module enabled"

echo "== corvane-host and pkg-config from the packages"
host_version=$(corvane-host --version) || fail "corvane-host --version fails"
grep -q "$version" <<<"$host_version" || fail "corvane-host --version says '$host_version', not $version"
corvane-host info | grep -qx "version: $version" || fail "the installed corvane-host does not load the installed plugin"
[ "$(pkg-config --modversion corvane)" = "$version" ] || fail "pkg-config has no corvane $version"
for pc in corvane corvane-host corvane-c; do
  pc_flags=$(pkg-config --cflags --libs "$pc") || fail "pkg-config --cflags --libs $pc fails"
  echo "pkg-config --cflags --libs $pc: $pc_flags"
  ! grep -q '\.\.' <<<"$pc_flags" || fail "pkg-config's paths for $pc are not clean: $pc_flags"
done

# A host of a few lines built from the installed headers and libraries through pkg-config alone.
cat > "$scratch/host.cc" <<'EOF'
#include <cstdio>

#include "corvane/protocol/http_context.h"
#include "corvane/version.h"

int main() {
  const corvane::protocol::HttpContext context;
  if (context.lookup_provider()) return 1;  // nothing was stored
  std::puts(CORVANE_VERSION_STRING);
}
EOF
# shellcheck disable=SC2046 # the flags are words
c++ -std=c++20 "$scratch/host.cc" -o "$scratch/host" $(pkg-config --cflags --libs corvane) ||
  fail "a host does not build with pkg-config's flags for corvane"
[ "$("$scratch/host")" = "$version" ] || fail "the host built with pkg-config's flags does not run"

echo "== the documentation the packages ship, and the example host built from it"
doc_host=/usr/share/doc/corvane
doc_dev=/usr/share/doc/libcorvane-dev
doc_module=/usr/share/doc/libnginx-mod-http-corvane
for file in "$doc_host/README.md" "$doc_dev/abi.md" "$doc_module/nginx-module.md" \
            /usr/share/doc/lua-resty-corvane/resty-corvane.md /usr/share/doc/python3-corvane/python-module.md; do
  # dh_compress compresses documents from 4 KB on
  [ -f "$file" ] || [ -f "$file.gz" ] || fail "no $file"
done
for file in "$doc_dev/examples/CMakeLists.txt" "$doc_module/examples/corvane.conf"; do
  [ -f "$file" ] || fail "no $file"
done
cmake -S "$doc_dev/examples" -B "$scratch/example-host" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null ||
  fail "the example host does not configure against the installed package"
cmake --build "$scratch/example-host" >/dev/null || fail "the example host does not build"
for example_host in consumer_host loader_host; do
  "$scratch/example-host/$example_host" >/dev/null ||
    fail "the example host $example_host does not run against the installed plugin"
done
grep -qx "corvane_plugin /usr/lib/$multiarch/corvane/libcorvane.so;" "$doc_module/examples/corvane.conf" ||
  fail "the example configuration does not name the installed plugin"
grep -qx "#   load_module /usr/lib/nginx/modules/ngx_http_corvane_module.so;" "$doc_module/examples/corvane.conf" ||
  fail "the example configuration does not name the installed module"

echo "== the examples corvane ships, run as the manual page runs them, and the manual page"
for file in examples/*; do
  cmp -s "$file" "$doc_host/$file" || fail "$doc_host/$file is not the source's $file"
done
installed_answer=$(cd "$doc_host/examples" && corvane-host run --provider provider.json upstream_answer.json) ||
  fail "corvane-host run on the installed examples fails"
grep -q '^{"created":[0-9]*,"data":\[{"url":"https://' <<<"$installed_answer" ||
  fail "corvane-host run on the installed examples gave $installed_answer"
(cd "$doc_host/examples" && corvane-host replay replay.jsonl >"$scratch/replayed" 2>"$scratch/replay-summary") ||
  fail "corvane-host replay on the installed example fails: $(cat "$scratch/replay-summary")"
[ "$(wc -l < "$scratch/replayed")" -gt 0 ] || fail "corvane-host replay on the installed example answered nothing"
[ "$(man -w corvane-host)" = /usr/share/man/man1/corvane-host.1.gz ] || fail "man finds no corvane-host(1)"
manual=$(MANWIDTH=100 man corvane-host 2>"$scratch/man-warnings" | col -b) || fail "man corvane-host fails"
[ ! -s "$scratch/man-warnings" ] || fail "man corvane-host warns: $(cat "$scratch/man-warnings")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$manual" || fail "man corvane-host renders no $section section"
done
grep -q "corvane-host run --provider provider.json upstream_answer.json" <<<"$manual" ||
  fail "the manual page does not show the example that was run"

echo "== Debian's nginx with the installed module and plugin"
prefix="$scratch/nginx"
mkdir -p "$prefix/logs" "$prefix/temp" "$prefix/upstream"
# Run by root, nginx's workers take an unprivileged user, who must read the upstream's files.
chmod 755 "$scratch" "$prefix" "$prefix/upstream"
# The enabled snippet names the module relative to nginx's prefix, as Debian's snippets do.
ln -s /usr/lib/nginx/modules "$prefix/modules"
cp examples/upstream_answer.json examples/broken_answer.json "$prefix/upstream/"
provider=$(tr -d '\n' < examples/provider.json)

gateway_location() {  # location, upstream file; the upstream is this nginx on $port
  cat <<EOF
    location = $1 {
      proxy_pass http://$host:$port/upstream/$2;
      proxy_method GET;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header Accept-Encoding "";
      corvane_provider '$provider';
    }
EOF
}
write_config() {  # writes the configuration for $port
  cat > "$prefix/nginx.conf" <<EOF
include $enabled_link;
include /usr/share/nginx/modules-available/mod-http-ndk.conf;
include /usr/share/nginx/modules-available/mod-http-lua.conf;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log info;
worker_processes 1;
events { worker_connections 64; }
http {
  access_log $prefix/logs/access.log;
  client_body_temp_path $prefix/temp/body;
  proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi;
  uwsgi_temp_path $prefix/temp/uwsgi;
  scgi_temp_path $prefix/temp/scgi;
  corvane_plugin /usr/lib/$multiarch/corvane/libcorvane.so;
  # resty.corvane beside the module, on the installed plugin and C API
  init_by_lua_block {
    corvane = require "resty.corvane"
    image_route = assert(corvane.route([[$provider]]))
  }
  server {
    listen $host:$port;
    # the files, served to resty.corvane's POST too
    location /upstream/ {
      alias $prefix/upstream/;
      default_type application/json;
      error_page 405 =200 \$uri;
    }
    location /lua/ {
      content_by_lua_block {
        corvane.serve(image_route, "http://$host:$port/upstream/" .. ngx.var.uri:sub(6))
      }
    }
$(gateway_location /v1/images/generations upstream_answer.json)
$(gateway_location /broken/v1/images/generations broken_answer.json)
  }
}
EOF
}

# A free loopback port: try random ones until nginx binds one.
for attempt in $(seq 1 20); do
  port=$(( 20000 + RANDOM % 40000 ))
  write_config
  : > "$prefix/logs/error.log"
  nginx -p "$prefix" -c "$prefix/nginx.conf" -g 'daemon off; master_process on;' 2>"$prefix/logs/stderr.log" &
  nginx_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://$host:$port/upstream/upstream_answer.json" && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$nginx_pid" 2>/dev/null; then break; fi
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  grep -q 'Address already in use' "$prefix"/logs/*.log ||
    { cat "$prefix"/logs/*.log >&2; fail "nginx did not start"; }
done
[ -n "$nginx_pid" ] || fail "no free loopback port found"
echo "nginx listens on $host:$port"

ask() {  # path; sets status, headers, body
  status=$(curl -sS -X POST -H 'Content-Type: application/json' -d '{"prompt":"a corvid"}' \
                -D "$scratch/headers" -o "$scratch/body" -w '%{http_code}' "http://$host:$port$1")
  headers=$(tr -d '\r' < "$scratch/headers")
  body=$(cat "$scratch/body")
}
header() { grep -i "^$1:" <<<"$headers" | head -1 | sed 's/^[^:]*: *//'; }
without_created() { sed -E 's/"created":[0-9]+/"created":N/'; }

# The installed tool gives what the module must send: the converted answer and the plugin's text.
plugin="/usr/lib/$multiarch/corvane/libcorvane.so"
expected_answer=$(corvane-host run --plugin "$plugin" --provider examples/provider.json examples/upstream_answer.json) ||
  fail "corvane-host does not convert the example answer"
if corvane-host run --plugin "$plugin" --provider examples/provider.json examples/broken_answer.json 2>"$scratch/error"; then
  fail "corvane-host converts the broken answer"
fi
plugin_text=$(sed -n 's/^error: //p' "$scratch/error")
[ -n "$plugin_text" ] || fail "corvane-host gave no error text for the broken answer"

ask /v1/images/generations
[ "$status" = 200 ] || fail "the example answer: status $status, body $body"
[ "$(header Content-Type)" = application/json ] || fail "the example answer: Content-Type $(header Content-Type)"
[ "$(header Content-Length)" = "$(stat -c %s "$scratch/body")" ] || fail "the example answer: wrong Content-Length"
[ "$(without_created <<<"$body")" = "$(without_created <<<"$expected_answer")" ] ||
  fail "the example answer: got $body, expected $expected_answer"
echo "converted: $body"

ask /broken/v1/images/generations
escaped_text=$(sed 's/[\\"]/\\&/g' <<<"$plugin_text")
[ "$status" = 502 ] || fail "the broken answer: status $status, body $body"
[ "$body" = "{\"error\":{\"message\":\"$escaped_text\",\"type\":\"response_conversion_error\"}}" ] ||
  fail "the broken answer: body $body"
[ "$(header x-should-retry)" = false ] || fail "the broken answer: x-should-retry '$(header x-should-retry)'"
echo "broken: $status $body"

ask /lua/upstream_answer.json
[ "$status" = 200 ] || fail "resty.corvane, the example answer: status $status, body $body"
[ "$(header Content-Length)" = "$(stat -c %s "$scratch/body")" ] || fail "resty.corvane: wrong Content-Length"
[ "$(without_created <<<"$body")" = "$(without_created <<<"$expected_answer")" ] ||
  fail "resty.corvane, the example answer: got $body, expected $expected_answer"
ask /lua/broken_answer.json
[ "$status" = 502 ] || fail "resty.corvane, the broken answer: status $status, body $body"
[ "$body" = "{\"error\":{\"message\":\"$escaped_text\",\"type\":\"response_conversion_error\"}}" ] ||
  fail "resty.corvane, the broken answer: body $body"
[ "$(header x-should-retry)" = false ] || fail "resty.corvane, the broken answer: x-should-retry '$(header x-should-retry)'"
echo "resty.corvane in nginx: converted, and broken: $status $body"

echo "== the C API, resty.corvane and the Python module on the installed plugin"
provider_json=$(tr -d '\n' < examples/provider.json)
answer=$(cat examples/upstream_answer.json)
cat > "$scratch/c_host.c" <<'EOF'
#include <stdio.h>
#include <string.h>

#include "corvane/corvane.h"

int main(int argc, char **argv) {
  if (argc != 3) return 64;
  corvane_plugin *plugin = corvane_plugin_load(NULL, NULL);  /* the installed one */
  if (plugin == NULL) return 2;
  corvane_route *route = corvane_route_new(plugin, argv[1], strlen(argv[1]), NULL);
  corvane_plugin_free(plugin);
  if (route == NULL) return 3;
  corvane_result *result = corvane_convert(route, argv[2], strlen(argv[2]));
  size_t size = 0;
  const char *data = corvane_result_data(result, &size);
  printf("%d %.*s", (int)corvane_result_outcome(result), (int)size, data);
  corvane_result_free(result);
  corvane_route_free(route);
  return 0;
}
EOF
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 "$scratch/c_host.c" -o "$scratch/c_host" $(pkg-config --cflags --libs corvane-c) ||
  fail "a C host does not build with pkg-config's flags for corvane-c"
c_answer=$("$scratch/c_host" "$provider_json" "$answer") || fail "the C host fails"
lua_answer=$(luajit - "$provider_json" "$answer" <<'EOF'
local corvane = require "resty.corvane"
local route = assert(corvane.route(arg[1]))
local outcome, body = route:convert(arg[2])
io.write(outcome, " ", body)
local refused, err = corvane.route("null")
assert(refused == nil and err == "provider is not found", err)
-- the serving and counting modules are installed beside the binding
require "resty.corvane.serve"
require "resty.corvane.metrics"
EOF
) || fail "resty.corvane fails under LuaJIT"
python_answer=$(cd "$scratch" && /usr/bin/python3 -c '
import sys, corvane
outcome, body = corvane.Route(sys.argv[1]).convert(sys.argv[2])
sys.stdout.write(outcome + " " + body.decode())' "$provider_json" "$answer") ||
  fail "the Python module fails"
for got in "${c_answer#0 }" "${lua_answer#converted }" "${python_answer#converted }"; do
  [ "$(without_created <<<"$got")" = "$(without_created <<<"$expected_answer")" ] ||
    fail "a binding converted the example answer into '$got', not '$expected_answer'"
done
echo "a C host, resty.corvane and the Python module converted the example answer"

kill -QUIT "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
if grep -E '\[(alert|emerg|crit)\]' "$prefix"/logs/*.log; then fail "nginx logged alerts"; fi

echo "== the shipped example configuration passes nginx -t as it is, in conf.d"
cp "$doc_module/examples/corvane.conf" "$example_conf"
nginx -t -q || fail "the shipped example configuration fails nginx -t in $example_conf"
rm -f "$example_conf"
$example_log_was_there || rm -f "$example_log"

echo "== apt-get remove disables the module, apt-get purge removes every trace"
apt-get remove -y -qq -o Dpkg::Use-Pty=0 libnginx-mod-http-corvane
[ ! -e "$enabled_link" ] || fail "the module stays enabled after its package was removed"
nginx -t -q || fail "nginx -t fails on the stock configuration after the module was removed"
apt-get purge -y -qq -o Dpkg::Use-Pty=0 "${packages[@]}"
packages_installed=false
for package in "${packages[@]}"; do
  ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed || fail "$package is still installed"
done
leftover=$(find /etc/nginx/modules-enabled -name '*corvane*' 2>/dev/null)
[ -z "$leftover" ] || fail "left enabled after purge: $leftover"
[ ! -e /usr/lib/nginx/modules/ngx_http_corvane_module.so ] || fail "the module stays after purge"
nginx -t -q || fail "nginx -t fails on the stock configuration after purge"

echo "== Debian packages passed"
