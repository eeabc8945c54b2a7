#!/usr/bin/env bash
# Fuzz targets (clang + libFuzzer, ASan+UBSan) over the readers and parsers.
#   scripts/fuzz.sh smoke          build, then run every target for 20 s (what CI does)
#   scripts/fuzz.sh run <target> [seconds]   run one target longer, e.g. an hour: 3600
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
mode="${1:-smoke}"
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALVORA_LOGIC_ONLY=ON -DCALVORA_FUZZ=ON -DCALVORA_SANITIZE=address >/dev/null
targets=$(ls tests/fuzz 2>/dev/null | grep -v corpus || true)
if [ -z "$targets" ]; then echo "no fuzz targets yet"; exit 0; fi
cmake --build "$build" --target calvora_fuzzers
case "$mode" in
  smoke)
    start=$(date +%s)
    ctest --test-dir "$build" -L fuzz --output-on-failure -j "$(nproc)"
    echo "== fuzzing: $(ctest --test-dir "$build" -L fuzz -N | grep -c 'Test *#') targets, $(( $(date +%s) - start ))s in total"
    ;;
  run)
    t="${2:?target name}"; secs="${3:-600}"
    mkdir -p "$build/fuzz-work/$t/new"
    "$build/fuzz-bin/$t" -max_total_time="$secs" "$build/fuzz-work/$t/new" "tests/fuzz/corpus/$t"
    ;;
  *) echo "usage: $0 smoke | run <target> [seconds]" >&2; exit 2 ;;
esac
