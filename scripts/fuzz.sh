#!/usr/bin/env bash
# Fuzz targets (clang + libFuzzer, ASan+UBSan) over the readers, parsers and request handlers.
#   scripts/fuzz.sh smoke                    build, then run every target for 20 s (what CI does)
#   scripts/fuzz.sh run <target> [seconds]   run one target longer, e.g. an hour: 3600
#   scripts/fuzz.sh list                     the target names
#   scripts/fuzz.sh build                    build the targets and the unit tests (see below)
# The same build holds the Qt-free unit tests, whose ASan+UBSan run (scripts/test.sh) thus
# shares its libraries with the fuzz targets: `ctest --test-dir build/fuzz -L unit`.
# A run keeps what it finds in build/fuzz/fuzz-work/<target>/new; a crash is written to the
# current folder as crash-<hash> (replay it: build/fuzz/fuzz-bin/<target> crash-<hash>).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1  # builds in any folder share the compiler cache (see setup.sh)
cd "$here"
mode="${1:-smoke}"
build="${CALVORA_FUZZ_BUILD:-build/fuzz}"  # another folder: CALVORA_FUZZ_BUILD=build/x
# Line tables (-g1) are all the sanitizers' reports need; the unit tests' own code is left
# unoptimised (-O0), which compiles faster (the code they test keeps the build's optimisation).
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALVORA_LOGIC_ONLY=ON -DCALVORA_FUZZ=ON -DCALVORA_SANITIZE=address \
  -DCALVORA_BUILD_TEST_LABELS=unit -DCALVORA_DEBUG_INFO=-g1 \
  -DCALVORA_TEST_CODE_OPT=-O0 >/dev/null
if [ "$mode" = build ]; then
  cmake --build "$build" --target calvora_fuzzers all
  exit 0
fi
cmake --build "$build" --target calvora_fuzzers
case "$mode" in
  smoke)
    start=$(date +%s)
    ctest --test-dir "$build" -L fuzz --output-on-failure -j "$(nproc)"
    echo "== fuzzing: $(ctest --test-dir "$build" -L fuzz -N | grep -c 'Test *#') targets, $(( $(date +%s) - start ))s in total"
    ;;
  list)
    ctest --test-dir "$build" -L fuzz -N | sed -n 's/.*Test *#[0-9]*: fuzz\.//p'
    ;;
  run)
    t="${2:?target name}"; secs="${3:-600}"
    [ -x "$build/fuzz-bin/$t" ] || { echo "no fuzz target $t (scripts/fuzz.sh list)" >&2; exit 2; }
    # The same private folders and options as the CTest run.
    work="$here/$build/fuzz-work/$t"
    mkdir -p "$work/new" "$work/home" "$work/run" && chmod 700 "$work/run"
    read -r -a flags < "$build/fuzz-bin/$t.flags" || true
    HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share" \
      "$build/fuzz-bin/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "${flags[@]}" "$work/new" "tests/fuzz/corpus/$t"
    ;;
  *) echo "usage: $0 smoke | list | run <target> [seconds] | build" >&2; exit 2 ;;
esac
