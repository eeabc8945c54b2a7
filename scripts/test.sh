#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test stage: the full build's tests
# (unit, ui, e2e), run as root (CI) also the folder and file-rights tests as an ordinary user,
# the fuzz smoke run, then the Qt-free unit tests under ASan+UBSan and under TSan (whose builds
# compile while the full build's tests run).
# Runs as an ordinary user too: sudo is used only to install missing packages.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1  # another clone's build reuses the cache (see setup.sh)
cd "$here"
jobs="$(nproc)"
t0=$(date +%s)
stage_start=$t0
stage() {  # prints how long the previous stage took
  local now; now=$(date +%s)
  echo "== [$(( now - stage_start ))s] $1 done (total $(( now - t0 ))s)"
  stage_start=$now
}

bash scripts/setup.sh --no-build
stage "setup"

# Each build holds the test programs of the labels it runs (the benchmarks are built by
# scripts/bench.sh), line tables (-g1) instead of full debug information (about a third of the
# compile time; backtraces and sanitizer reports still name file and line), and the test
# programs' own code unoptimised (-O0: about 40 % less compile time; the product's code they
# test keeps the build's optimisation).
test_build_options=(-DCALVORA_DEBUG_INFO=-g1 -DCALVORA_TEST_CODE_OPT=-O0)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCALVORA_BUILD_TEST_LABELS="unit;ui;e2e" "${test_build_options[@]}" >/dev/null
cmake --build build/release
stage "build (release)"

# The sanitizer builds compile while the release tests run: those that use the game's memory
# run one at a time and leave a core mostly idle. ASan+UBSan: one clang build (build/fuzz)
# serves the fuzz targets and the unit tests, so their libraries are compiled once.
cmake -S . -B build/thread -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCALVORA_LOGIC_ONLY=ON \
      -DCALVORA_SANITIZE=thread -DCALVORA_BUILD_TEST_LABELS=unit "${test_build_options[@]}" >/dev/null
sanitizer_builds_log="$here/build/sanitizer-builds.log"
# (A session of their own, so that a failing stage ends the compilers too.)
setsid bash -c 'set -e; nice -n 10 bash scripts/fuzz.sh build; nice -n 10 cmake --build build/thread' \
  > "$sanitizer_builds_log" 2>&1 &
sanitizer_builds=$!
trap 'kill -- -"$sanitizer_builds" 2>/dev/null || true' EXIT

ctest --test-dir build/release -L '^(unit|ui|e2e)$' --output-on-failure -j "$jobs" --timeout 300
stage "tests (release: unit, ui, e2e)"

# Root passes every permission check, so the tests of folder ownership and file rights that
# only an ordinary user makes meaningful skip as root; here they run as one (nobody), on copies
# of the built binaries in a folder of that user, as a user's own build would be.
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/unprivileged-tests.sh build/release
  stage "folder and file-rights tests (as nobody)"
fi

if ! wait "$sanitizer_builds"; then
  tail -n 60 "$sanitizer_builds_log"
  echo "== the sanitizer builds failed (whole log: $sanitizer_builds_log)" >&2
  exit 1
fi
trap - EXIT
stage "builds (address with the fuzz targets, thread): what was left after the release tests"

bash scripts/fuzz.sh smoke
stage "fuzz smoke"
sanitizer_options=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
                   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
                   TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
env "${sanitizer_options[@]}" ctest --test-dir build/fuzz -L unit --output-on-failure -j "$jobs" --timeout 600
stage "unit tests (address)"
env "${sanitizer_options[@]}" ctest --test-dir build/thread -L unit --output-on-failure -j "$jobs" --timeout 600
stage "unit tests (thread)"
echo "== all stages passed in $(( $(date +%s) - t0 ))s"
