#!/usr/bin/env bash
# Product check of the phone's page server: the real cabphone, run as an ordinary user under a
# per-user process limit just above what it needs at rest, under hundreds of slow connections
# and a burst of bodies at the cap (scripts/companion_load_probe.py). Needs root (it switches to
# the user) and Xvfb.
#   scripts/companion-under-load.sh [BUILD_DIR]     (default build/release)
#   TEST_USER (default nobody), SLOW (slow connections, default 300), HEADROOM (threads and
#   processes the user may start beyond those at rest, default 64)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build="${1:-build/release}"
user="${TEST_USER:-nobody}"
[ "$(id -u)" -eq 0 ] || { echo "companion-under-load: run as root (it switches to $user)" >&2; exit 2; }
group="$(id -gn "$user")"

work="$(mktemp -d /tmp/calvora-load.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/home" "$work/run"
cp "$build/bin/cabphone" "$build/bin/libcalvora_assistant.so" "$work/bin/"
cp -r "$build/bin/phone" "$work/bin/"
chown -R "$user:$group" "$work"
chmod 755 "$work"
chmod 700 "$work/run"

display=":$((200 + RANDOM % 300))"
Xvfb "$display" -ac -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1

# Starts cabphone as the user under a per-user limit of processes and threads, and waits until
# its server is up and its page has settled; sets $phone and $port.
start_phone() {
  rm -rf "$work/run/calvora"
  # The web engine's sandbox needs namespaces a container may not give; the server is the subject.
  (cd "$work" && exec prlimit --nproc="$1:$1" setpriv --reuid="$user" --regid="$group" --clear-groups \
     env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
     DISPLAY="$display" QTWEBENGINE_DISABLE_SANDBOX=1 "$work/bin/cabphone" >/dev/null 2>"$work/cabphone.err") &
  phone=$!
  pids+=("$phone")
  log="$work/run/calvora/cabphone.log"
  port=""
  for _ in $(seq 1 100); do
    port="$(grep -oP 'Static server started on port \K[0-9]+' "$log" 2>/dev/null | tail -1 || true)"
    [ -n "$port" ] && break
    sleep 0.2
  done
  [ -n "$port" ] || { echo "cabphone did not start its server"; cat "$work/cabphone.err"; exit 1; }
  sleep 8  # the page loads; the web engine's helpers settle
}

# First without a tight limit, to count what the user runs at rest; then again just above it.
start_phone 4096
tasks="$(ps -L -u "$user" -o lwp= | wc -l)"
kill "$phone"; wait "$phone" 2>/dev/null || true
sleep 1
limit=$((tasks + ${HEADROOM:-64}))
start_phone "$limit"
echo "user $user: $tasks threads and processes at rest; per-user limit $limit"
status=0
python3 scripts/companion_load_probe.py "$port" "$phone" "${SLOW:-300}" || status=$?
if ! kill -0 "$phone" 2>/dev/null; then
  echo "cabphone ended; its log ends with:"; tail -5 "$log"; status=1
fi
grep -h "Page server" "$log" | sort | uniq -c | head -5 || true
exit "$status"
