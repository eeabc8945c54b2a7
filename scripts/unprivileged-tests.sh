#!/usr/bin/env bash
# Runs a build's folder and file-rights tests, and the look into a game's sandbox, as an ordinary
# user: root passes every permission check, so these tests mean something only for a user whose
# rights the kernel enforces.
# Needs root (it switches to the user). The binaries are copied into a folder that user owns,
# as a user's own build would be; the build tree itself may be out of that user's reach.
#   scripts/unprivileged-tests.sh [BUILD_DIR]     (default build/release)
#   TEST_USER (default nobody)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build="${1:-build/release}"
user="${TEST_USER:-nobody}"
[ "$(id -u)" -eq 0 ] || { echo "unprivileged-tests: run as root (it switches to $user)" >&2; exit 2; }
group="$(id -gn "$user")"

# Test binary, then the suites of its folder and file-rights tests (a GoogleTest filter).
suites=(
  "platform_tests Folders.*:SecretStore.*:SingleInstanceLock.*"
  "shared_tests AtomicFile.*:SharedFolders.*"
  "core_tests SettingsTest.*:SessionTest.*"
  "overlay_tests CompanionFiles.*"
  "sandboxed_block_tests SandboxedBlock.*"
)

work="$(mktemp -d /tmp/calvora-unprivileged.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home" "$work/run"
for s in "${suites[@]}"; do cp "$build/tests-bin/${s%% *}" "$work/bin/"; done
cp "$build/bin/calvora-telemetry-sim" "$work/bin/"  # the game's block writer, in its sandbox
chown -R "$user:$group" "$work"
chmod 755 "$work"
chmod 700 "$work/run"

as_user() {
  (cd "$work" && setpriv --reuid="$user" --regid="$group" --clear-groups \
     env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
       CALVORA_BUILD_BIN="$work/bin" "$@")
}

failed=()
for s in "${suites[@]}"; do
  name="${s%% *}"; filter="${s#* }"
  # A renamed suite must not leave the stage passing on nothing.
  listed="$(as_user "$work/bin/$name" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ' || true)"
  echo "== $name as $user: $listed tests ($filter)"
  if [ "$listed" -eq 0 ]; then failed+=("$name (no test matches $filter)"); continue; fi
  as_user "$work/bin/$name" --gtest_filter="$filter" --gtest_brief=1 || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed as $user: ${failed[*]}" >&2
  exit 1
fi
