#!/usr/bin/env bash
# Runs the README's two commands, exactly as its first lines give them, on a fresh Debian
# machine: a clean chroot made by mmdebstrap from Debian's archive that holds only git, cmake,
# ninja-build and g++, with a clone of this repository's HEAD in /root/corvane. Command one (the
# bundled example) runs first, then command two (all set-up and every test), each timed; the
# script fails when either fails. Needs root (it makes and enters the chroot).
#
#   scripts/test-fresh-machine.sh [--keep-logs DIR]
#
# The chroot has /proc and a /dev/pts of its own; it reaches Debian's mirror as this machine's
# apt does (mmdebstrap's sources, this machine's resolver) and the npm registry with this
# machine's CA certificates: the file that `npm config get cafile` names (and NODE_EXTRA_CA_CERTS's)
# is bound read-only into it, and NODE_EXTRA_CA_CERTS names it there. Services that packages
# would start on installing are not started in it. CI, CMAKE_BUILD_PARALLEL_LEVEL (4 unless set),
# CORVANE_TEST_ADDRESS and CORVANE_TEST_PORTS are passed on to the commands, no other variable.
# --keep-logs DIR keeps each command's output.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keep-logs) logs="$2"; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 64 ;;
  esac
  shift
done

[ "$(id -u)" = 0 ] || { echo "run as root: the test makes and enters a chroot" >&2; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# The README's two commands: the first two lines of its list, each the text between its
# backquotes.
mapfile -t commands < <(sed -n '/^- /{s/^[^`]*`\(.*\)`[^`]*$/\1/p}' README.md | head -2)
[ ${#commands[@]} = 2 ] && [ -n "${commands[0]}" ] && [ -n "${commands[1]}" ] ||
  fail "README.md does not begin with its two commands"

if ! command -v mmdebstrap >/dev/null; then
  echo "== installing mmdebstrap"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends mmdebstrap
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-fresh.XXXXXX")
trap 'rm -rf --one-file-system "$scratch"' EXIT
trap 'exit 143' TERM
root="$scratch/root"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")

echo "== a clean $codename chroot with git, cmake, ninja-build and g++"
started=$(date +%s)
mmdebstrap --quiet --variant=apt --include=git,cmake,ninja-build,g++ "$codename" "$root" ||
  fail "mmdebstrap could not make the chroot"
# A chroot shares this machine's network: no service that a package installs may start there.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
git clone --quiet --no-local "$PWD" "$root/root/corvane"
git -C "$root/root/corvane" checkout --quiet --detach "$(git rev-parse HEAD)"
echo "made in $(( $(date +%s) - started )) s"

# This machine's CA certificates for the npm registry, where they are set.
ca_mounts=()
environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
             LANG=C.UTF-8 "CI=${CI:-}" "CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
             # a failed test's own output in the log, as the commands do not ask for it
             CTEST_OUTPUT_ON_FAILURE=1)
# The test servers' address and ports, when set (.ci/run keeps this run apart from its others).
for name in CORVANE_TEST_ADDRESS CORVANE_TEST_PORTS; do
  [ -z "${!name:-}" ] || environment+=("$name=${!name}")
done
cafile=$(npm config get cafile 2>/dev/null || true)
if [ -n "$cafile" ] && [ "$cafile" != null ] && [ "$cafile" != undefined ] && [ -f "$cafile" ]; then
  ca_mounts+=("$cafile:/etc/ssl/host-npm-ca.crt")
  environment+=(npm_config_cafile=/etc/ssl/host-npm-ca.crt NODE_EXTRA_CA_CERTS=/etc/ssl/host-npm-ca.crt)
fi
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ] && [ "$NODE_EXTRA_CA_CERTS" != "$cafile" ]; then
  ca_mounts+=("$NODE_EXTRA_CA_CERTS:/etc/ssl/host-node-ca.crt")
  environment+=(NODE_EXTRA_CA_CERTS=/etc/ssl/host-node-ca.crt)
fi
# Not Debian's bundle itself: its package rewrites that file when it is installed in the chroot.
for mount in "${ca_mounts[@]}"; do mkdir -p "$(dirname "$root${mount#*:}")"; : > "$root${mount#*:}"; done

# One command inside the chroot, in a mount namespace of its own, so that its mounts go with it.
in_chroot() {  # log file, command
  local log=$1 command=$2
  unshare --mount --propagation private /bin/bash -c '
    set -e
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
    while [ "$1" != -- ]; do
      mount --bind "${1%%:*}" "$root${1#*:}"
      mount -o remount,bind,ro "$root${1#*:}"
      shift
    done
    shift
    exec chroot "$root" "$@"
  ' in-chroot "$root" "${ca_mounts[@]}" -- \
    /usr/bin/env -i "${environment[@]}" /bin/bash -c "cd /root/corvane && $command" </dev/null >"$log" 2>&1
}

status=0
for index in 0 1; do
  command=${commands[$index]}
  log="$scratch/command-$((index + 1)).log"
  echo "== command $((index + 1)) in the chroot: $command"
  started=$(date +%s)
  if in_chroot "$log" "$command"; then
    echo "command $((index + 1)) passed in $(( $(date +%s) - started )) s"
    tail -n 3 "$log"
    echo
  else
    echo "command $((index + 1)) FAILED after $(( $(date +%s) - started )) s" >&2
    if grep -q '\*\*\*Failed' "$log"; then
      echo "the failed tests' output:" >&2
      grep -A 80 '\*\*\*Failed' "$log" | head -n 400 >&2
    fi
    echo "its output ends:" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
  [ -z "$logs" ] || { mkdir -p "$logs"; cp "$log" "$logs/"; }
  [ $status = 0 ] || break
done
[ $status = 0 ] || fail "the README's commands do not pass on a fresh machine"
echo "== the README's two commands passed on a fresh machine"
