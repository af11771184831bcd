#!/usr/bin/env bash
# Sets up a Debian 12 machine for the build and every test: installs the Debian packages they
# need (the one list of them, which .ci/run uses too) and the official openai client's locked
# packages (npm ci in tests/openai-client). Run it as root; what is installed already is kept.
#
#   scripts/setup-debian.sh [--no-client]
#
# Node and npm come from Debian only where the machine has none of its own: a node or npm on
# PATH is used as it is. --no-client leaves out the client's packages (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."

client=true
while [ $# -gt 0 ]; do
  case "$1" in
    --no-client) client=false ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 64 ;;
  esac
  shift
done

# The build (compilers, CMake, Ninja, the nginx module's sources) and the tests (GoogleTest,
# Debian's nginx and its Lua module, valgrind, Prometheus, curl, python3 and its venv,
# pkg-config, clang's sanitizer runtime), and Google Benchmark for the benchmarks.
packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev pkg-config
          nginx nginx-dev libpcre2-dev zlib1g-dev valgrind python3 python3-venv curl prometheus
          libnginx-mod-http-lua lua-resty-core lua-cjson openssl wrk)
# Node for the official openai client's test: the machine's own when it has one, else Debian's.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || { echo "run as root to install: ${missing[*]}" >&2; exit 77; }
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends "${missing[@]}"
fi

if $client; then
  echo "== the openai client's locked packages (npm ci in tests/openai-client)"
  (cd tests/openai-client && npm ci --no-audit --no-fund)
fi
