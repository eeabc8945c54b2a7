#!/usr/bin/env bash
# Installs what the project needs (only what is missing) and builds it.
# Usage: scripts/setup.sh [--no-build]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
# Builds in other folders (a second clone, CI's fresh one) reuse the compiler cache: paths inside
# the checkout are hashed relative to it (CCACHE_BASEDIR; without it every absolute -I and source
# path differs and each clone misses), and the build folder is not hashed (CCACHE_NOHASHDIR). Set
# here rather than in the user's own ccache configuration.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1

# Only package installation needs root; an ordinary user gets it through sudo (which keeps the
# variable given on its command line when the user's rule allows installing).
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo DEBIAN_FRONTEND=noninteractive); fi

mapfile -t wanted < <(grep -vE '^\s*(#|$)' scripts/packages.txt)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # nodejs may come from outside Debian; an installed node binary is enough.
    if [ "$p" = nodejs ] && command -v node >/dev/null; then continue; fi
    if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page tests drive Debian's chromium through playwright-core (no browser download), at the
# version the lock file pins; one left from another version is replaced.
if [ -f tests/page/package.json ] && ! (cd tests/page && npm ls --silent >/dev/null 2>&1); then
  echo "== npm ci (tests/page)"
  (cd tests/page && npm ci --no-audit --no-fund --silent)
fi

if [ "${1:-}" = "--no-build" ]; then exit 0; fi
build_dir="${CALVORA_BUILD_DIR:-$here/build/release}"
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir"
