#!/usr/bin/env bash
# Builds the Debian packages (corvane, libcorvane-c0, libcorvane-dev, libnginx-mod-http-corvane,
# lua-resty-corvane, python3-corvane) from a clean export of the committed tree with
# dpkg-buildpackage -b -us -uc, and puts the .deb files, the .changes and the .buildinfo into a
# folder of their own.
#
#   scripts/build-debian-packages.sh [--check] [--no-nginx] [OUT_DIR]
#
# OUT_DIR defaults to build/debian-packages; packages built there before are removed first. The
# package's own tests (the project's suite) run inside the build only with --check, as a plain
# dpkg-buildpackage runs them (scripts/test-debian-packages.sh does); without it the build is
# nocheck. --no-nginx builds without the nginx module package (the pkg.corvane.nonginx build
# profile). Uncommitted changes are not part of the build: it builds HEAD, as a fresh clone would.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
profiles=()
out_dir=build/debian-packages
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=true ;;
    --no-nginx) profiles+=(pkg.corvane.nonginx) ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 64 ;;
    *) out_dir="$1" ;;
  esac
  shift
done

if ! git diff --quiet HEAD -- 2>/dev/null; then
  echo "note: the working tree has uncommitted changes; the packages are built from HEAD" >&2
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Readable by all: the suite's nginx, started by root, reads the plugin as an unprivileged worker.
chmod 755 "$scratch"
source_dir="$scratch/corvane-$version"
mkdir -p "$source_dir"
git archive --format=tar HEAD | tar -x -C "$source_dir"

options=("parallel=$(( $(nproc) < 4 ? $(nproc) : 4 ))")  # the machine is shared
$check || { options+=(nocheck); profiles+=(nocheck); }
export DEB_BUILD_OPTIONS="${options[*]}"
export DEB_BUILD_PROFILES="${profiles[*]}"
echo "== dpkg-buildpackage -b -us -uc (DEB_BUILD_OPTIONS='$DEB_BUILD_OPTIONS' DEB_BUILD_PROFILES='$DEB_BUILD_PROFILES')"
(cd "$source_dir" && nice dpkg-buildpackage -b -us -uc)

mkdir -p "$out_dir"
rm -f "$out_dir"/*.deb "$out_dir"/*.ddeb "$out_dir"/*.changes "$out_dir"/*.buildinfo
find "$scratch" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.changes' -o -name '*.buildinfo' \) \
  -exec mv -t "$out_dir" {} +
echo "== packages in $out_dir:"
ls -1 "$out_dir"
