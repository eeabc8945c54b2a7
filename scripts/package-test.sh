#!/usr/bin/env bash
# Hand-run packaging check (not part of CI). Builds the .deb and the .tar.gz, then:
#  1. installs the .deb with dpkg into a clean root: a throw-away copy-on-write copy of this
#     machine's root (overlayfs in a private mount namespace, entered with pivot_root) in which
#     calvora was never installed; dpkg checks the package's dependencies against this system's
#     package database. There, as an ordinary user on a private Xvfb, it starts the packaged
#     stand-in backend, calvora_tracker (from /usr/bin, signing in with a stored password) and
#     cabphone, and checks that both windows come up, the tracker signs in and keeps its files
#     in ~/.local/share/calvora, and the phone serves its page;
#  2. unpacks the .tar.gz into an empty folder and starts both programs from there (a portable
#     install: they keep their files beside themselves).
# Needs root (mounts, dpkg). Nothing outside OUT changes; the clean root vanishes on exit.
#   BUILD_DIR (default build/pack)   OUT (default build/package-test)   results, logs, screenshots
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1  # builds in any folder share the compiler cache (see setup.sh)
build="${BUILD_DIR:-$here/build/pack}"
out="${OUT:-$here/build/package-test}"

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "package-test: needs root (mount namespace, dpkg)" >&2; exit 2; }
  echo "== building and packing in $build"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2
  (cd "$build" && cpack -G DEB >/dev/null && cpack -G TGZ >/dev/null)
  deb="$(ls "$build"/calvora_*_*.deb | head -1)"
  tgz="$(ls "$build"/calvora-*.tar.gz | head -1)"
  echo "   $deb"; echo "   $tgz"
  rm -rf "$out"; mkdir -p "$out/results"
  cp "$deb" "$out/results/calvora.deb"
  cp "$tgz" "$out/results/calvora.tar.gz"
  cp "$0" "$out/results/package-test.sh"
  # The clean root lives in its own mount namespace; it disappears with this command.
  unshare --mount --propagation private bash "$out/results/package-test.sh" --inside "$out"
  exit $?
fi

# ---- inside the private mount namespace -----------------------------------------------------
out="$2"
root="$out/root"
mkdir -p "$out/upper" "$out/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$out/upper,workdir=$out/work" "$root"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"   # no telemetry memory of the host's programs
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=755 tmpfs "$root/run"
mkdir -p "$root/results"
mount --bind "$out/results" "$root/results"
cd "$root"
mkdir -p .old-root
pivot_root . .old-root
cd /
umount -l /.old-root
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset LD_LIBRARY_PATH QT_PLUGIN_PATH QT_QPA_PLATFORM

failures=0
pass() { echo "   ok    $*"; }
fail() { echo "   FAIL  $*"; failures=$((failures + 1)); }
# wait_for <seconds> <command...>: polls every 0.2 s
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
pids=()
cleanup() { for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done; }
trap cleanup EXIT

echo "== .deb: install into a clean root"
if dpkg -s calvora >/dev/null 2>&1; then fail "calvora is already installed on this machine: the root is not clean"; fi
if dpkg -i /results/calvora.deb > /results/dpkg-install.log 2>&1; then pass "dpkg -i (dependencies met)"; else
  fail "dpkg -i: $(tail -5 /results/dpkg-install.log)"; fi
for f in /usr/bin/calvora_tracker /usr/bin/cabphone /usr/lib/calvora/calvora_tracker /usr/lib/calvora/cabphone \
         /usr/lib/calvora/libcalvora_assistant.so /usr/lib/calvora/phone/index.html /usr/lib/calvora/app_icon.ico \
         /usr/share/applications/calvora-tracker.desktop /usr/share/applications/calvora-cabphone.desktop \
         /usr/share/icons/hicolor/48x48/apps/calvora.png /usr/share/icons/hicolor/256x256/apps/calvora.png; do
  [ -e "$f" ] || fail "missing after install: $f"
done
pass "files in place ($(dpkg -L calvora | wc -l) paths)"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/calvora-*.desktop && pass "desktop entries valid"
fi

useradd -m -s /bin/bash driver
uid="$(id -u driver)"
run_dir="/run/user/$uid"
mkdir -p "$run_dir"; chown driver: "$run_dir"; chmod 700 "$run_dir"
display=:93
Xvfb "$display" -screen 0 1600x900x24 -nolisten tcp >/results/xvfb.log 2>&1 & pids+=($!)
wait_for 10 xdpyinfo -display "$display" || fail "Xvfb did not start"
as_driver() {
  runuser -u driver -- env -i HOME=/home/driver USER=driver LOGNAME=driver PATH=/usr/bin:/bin \
    DISPLAY="$display" XDG_RUNTIME_DIR="$run_dir" "$@"
}
as_driver openbox >/results/openbox.log 2>&1 & pids+=($!)

# The web engine's sandbox needs user namespaces; where the kernel refuses them to this user,
# say so and run the phone without it.
phone_env=()
if ! as_driver unshare --user true 2>/dev/null; then
  echo "   note  no user namespaces for an ordinary user here: cabphone runs with QTWEBENGINE_DISABLE_SANDBOX=1"
  phone_env=(QTWEBENGINE_DISABLE_SANDBOX=1)
fi

calvora-backend-standin --db /tmp/standin.db serve --listen 127.0.0.1:0 --port-file /tmp/standin.port \
  --seed-driver demo:calvora-demo >/results/standin.log 2>&1 & pids+=($!)
wait_for 10 test -s /tmp/standin.port || fail "stand-in backend did not start"
port="$(cat /tmp/standin.port)"

data=/home/driver/.local/share/calvora
as_driver mkdir -p "$data"
as_driver sh -c "cat > '$data/tracker_config.json'" <<JSON
{"api_url": "http://127.0.0.1:$port", "username": "demo", "password": "calvora-demo",
 "api_token": "", "overlay_enabled": true, "overlay_pos_x": null, "overlay_pos_y": null}
JSON

echo "== .deb: calvora_tracker as user 'driver'"
as_driver calvora_tracker >/results/tracker.log 2>&1 & pids+=($!)
if wait_for 30 as_driver xdotool search --onlyvisible --name "^Calvora Tracker v"; then pass "tracker window shown"; else
  fail "no tracker window"; fi
if wait_for 30 grep -q "tracker_auth.php" /results/standin.log; then pass "tracker signed in at the stand-in"; else
  fail "the tracker never called tracker_auth.php"; fi
if wait_for 20 grep -q '"password": "dpapi:' "$data/tracker_config.json"; then
  pass "settings kept in ~/.local/share/calvora, password stored protected"
else
  fail "settings file not rewritten with a protected password: $(cat "$data/tracker_config.json" 2>/dev/null)"
fi
[ ! -e /usr/lib/calvora/tracker_config.json ] && pass "nothing written into /usr/lib/calvora" ||
  fail "the tracker wrote into its read-only install folder"

echo "== .deb: cabphone as user 'driver'"
as_driver env "${phone_env[@]}" cabphone >/results/cabphone.out 2>&1 & pids+=($!)
if wait_for 40 as_driver xdotool search --onlyvisible --name "^Calvora Phone$"; then pass "phone window shown"; else
  fail "no phone window"; fi
phone_log="$run_dir/calvora/cabphone.log"
if wait_for 20 grep -q "Static server started on port" "$phone_log"; then
  phone_port="$(grep -o 'Static server started on port [0-9]*' "$phone_log" | tail -1 | grep -o '[0-9]*$')"
  code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$phone_port/index.html")"
  [ "$code" = 200 ] && pass "phone page served from /usr/lib/calvora/phone (HTTP $code)" || fail "phone page: HTTP $code"
else
  fail "cabphone did not start its server: $(tail -5 "$phone_log" 2>/dev/null)"
fi
grep -q "UI_DIR=/usr/lib/calvora/phone" "$phone_log" && pass "phone page found in the install folder" ||
  fail "cabphone looked for its page elsewhere: $(grep UI_DIR "$phone_log" | tail -1)"
sleep 3
import -display "$display" -window root /results/deb-desktop.png 2>/dev/null && echo "   screenshot /results/deb-desktop.png"
cp "$phone_log" /results/cabphone.log 2>/dev/null || true
cleanup; pids=()

echo "== .tar.gz: unpack into an empty folder and run from there"
mkdir -p /tmp/portable && tar -xzf /results/calvora.tar.gz -C /tmp/portable
app="$(ls -d /tmp/portable/calvora-*/lib/calvora)"
chown -R driver: /tmp/portable
Xvfb "$display" -screen 0 1600x900x24 -nolisten tcp >/results/xvfb2.log 2>&1 & pids+=($!)
wait_for 10 xdpyinfo -display "$display" || fail "Xvfb did not start"
as_driver openbox >/dev/null 2>&1 & pids+=($!)
as_driver "$app/../../bin/calvora_tracker" >/results/tracker-portable.log 2>&1 & pids+=($!)
if wait_for 30 as_driver xdotool search --onlyvisible --name "^Calvora Tracker v"; then pass "tracker window shown"; else
  fail "no tracker window (portable)"; fi
as_driver env "${phone_env[@]}" "$app/cabphone" >/results/cabphone-portable.out 2>&1 & pids+=($!)
if wait_for 40 as_driver xdotool search --onlyvisible --name "^Calvora Phone$"; then pass "phone window shown"; else
  fail "no phone window (portable)"; fi
if wait_for 20 test -e "$app/phone_identity.json"; then pass "portable install keeps its files beside the programs"; else
  fail "no phone_identity.json in $app"; fi
import -display "$display" -window root /results/tgz-desktop.png 2>/dev/null && echo "   screenshot /results/tgz-desktop.png"
cleanup; pids=()

if [ "$failures" -eq 0 ]; then echo "== package test passed"; else echo "== package test: $failures failure(s)"; fi
[ "$failures" -eq 0 ]
