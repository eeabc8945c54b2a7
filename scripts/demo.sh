#!/usr/bin/env bash
# The demo out of the box: installs and builds, then runs the stand-in backend with a seeded
# driver, the telemetry simulator on a looping drive (with a stand-in game process and game
# window), and the tracker configured for the stand-in. Insert opens the phone, F9 the HUD.
# Ctrl+C stops everything it started.
#   DEMO_PORT (default 8787)  stand-in port      DEMO_DIR (default ./demo-run)  working folder
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
port="${DEMO_PORT:-8787}"
run="${DEMO_DIR:-$here/demo-run}"
driver=demo
password=calvora-demo

bash scripts/setup.sh
bin="$here/build/release/bin"

pids=()
cleanup() {
  trap - INT TERM EXIT
  echo; echo "== stopping the demo"
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup INT TERM EXIT

# The tracker's install and program folder: a copy of what ships, so the demo's files
# (settings, session, companion files) stay out of the build tree.
mkdir -p "$run"
rm -rf "$run/app"
mkdir -p "$run/app"
cp -a "$bin/." "$run/app/"
cat > "$run/app/calvora_services.json" <<JSON
{"tts_base": "http://127.0.0.1:$port", "stt_base": "http://127.0.0.1:$port", "stt_key": ""}
JSON
if [ ! -f "$run/app/tracker_config.json" ]; then
  # A plain password is accepted once and stored protected by the tracker's next save.
  cat > "$run/app/tracker_config.json" <<JSON
{"api_url": "http://127.0.0.1:$port", "username": "$driver", "password": "$password",
 "api_token": "", "overlay_enabled": true, "overlay_pos_x": null, "overlay_pos_y": null}
JSON
fi

if [ -z "${DISPLAY:-}" ]; then
  # No desktop: a virtual one, with screenshots the user can look at.
  export DISPLAY=:77
  virtual_display=1
  Xvfb "$DISPLAY" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  sleep 1
  openbox >/dev/null 2>&1 & pids+=($!)
  xcompmgr >/dev/null 2>&1 & pids+=($!)
  mkdir -p "$run/screens"
  ( while sleep 10; do import -window root "$run/screens/desktop-$(date +%H%M%S).png" 2>/dev/null; done ) & pids+=($!)
  echo "== no DISPLAY: running on virtual display $DISPLAY; screenshots every 10 s in $run/screens"
fi

"$bin/calvora-backend-standin" --db "$run/standin.db" serve --listen "127.0.0.1:$port" \
  --seed-driver "$driver:$password" --quiet & pids+=($!)
"$bin/calvora-telemetry-sim" --game-process --game-window --loop --quiet \
  "$bin/telemetry-scenarios/demo_drive.json" & pids+=($!)
sleep 1
# The phone's web engine refuses to run as root unless its sandbox is off.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
"$run/app/calvora_tracker" & pids+=($!)
tracker_pid=$!
if [ -n "${virtual_display:-}" ]; then
  # Nobody is at the virtual keyboard: open the phone once the driver is signed in.
  # The key is held over a few of the tracker's 60 ms polls.
  ( sleep 8 && xdotool keydown Insert && sleep 0.3 && xdotool keyup Insert ) & pids+=($!)
fi

cat <<MSG
== demo running
   backend stand-in  http://127.0.0.1:$port   (driver "$driver", password "$password")
   admin commands    $bin/calvora-backend-standin --db $run/standin.db --help
   tracker folder    $run/app
   Ctrl+C stops everything.
MSG
wait "$tracker_pid" || true
