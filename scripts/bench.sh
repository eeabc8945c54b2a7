#!/usr/bin/env bash
# The project's performance table in one command (run by hand, not in CI):
#  1. builds the release build and runs its benchmarks (`ctest -L bench`);
#  2. runs the demo drive on a private virtual display: the stand-in backend, the telemetry
#     simulator on the looping demo drive (with its stand-in game process and window), the
#     tracker signed in, and the phone; samples the resident memory (RSS) of calvora_tracker
#     and cabphone every 10 s for BENCH_DRIVE_SECONDS;
#  3. prints one table (figure, median, target) with the machine's description and load.
# Every raw output stays in BENCH_DIR. The drive uses the machine's telemetry memory
# (/SCSTelemetry) and a stand-in game process, as the demo does: run it when no game and no
# other drive are running.
#   BUILD_DIR (default build/release)   BENCH_DIR (default ./bench-run)
#   BENCH_DRIVE_SECONDS (default 300)   BENCH_SKIP_CTEST=1 / BENCH_SKIP_DRIVE=1: one half only (the
#   table is made from what BENCH_DIR holds, so a skipped half shows its earlier results)
set -euo pipefail
export CCACHE_NOHASHDIR=1  # builds in any folder share the compiler cache (see setup.sh)
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build="${BUILD_DIR:-$here/build/release}"
run="${BENCH_DIR:-$here/bench-run}"
drive_seconds="${BENCH_DRIVE_SECONDS:-300}"
mkdir -p "$run"
run="$(cd "$run" && pwd)"

bash scripts/setup.sh --no-build
echo "== building ($build)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

{
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "cores=$(nproc)"
  echo "memory=$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "kernel=$(uname -r)"
  echo "load_before=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "started=$(date -u '+%Y-%m-%d %H:%M UTC')"
} > "$run/machine.txt"

# ---- 1. the benchmarks ---------------------------------------------------------------------
if [ "${BENCH_SKIP_CTEST:-}" != 1 ]; then
  rm -f "$run"/bench-*.json "$run"/bench-*.log
  echo "== ctest -L bench (a few minutes; output in $run/bench-*.log)"
  # Google Benchmark programs also write their results as JSON (their flags come from the
  # environment too); the others print their figures.
  for b in tracking_bench overlay_bench; do
    BENCHMARK_OUT="$run/bench-$b.json" BENCHMARK_OUT_FORMAT=json \
      ctest --test-dir "$build" -L bench -R "^$b\$" -V --timeout 900 > "$run/bench-$b.log" 2>&1 ||
      echo "   $b failed (see $run/bench-$b.log)"
  done
  ctest --test-dir "$build" -L bench -E '^(tracking_bench|overlay_bench)$' -V --timeout 900 \
    > "$run/bench-others.log" 2>&1 || echo "   some benchmarks failed (see $run/bench-others.log)"
fi
echo "load_after_benchmarks=$(cut -d' ' -f1-3 /proc/loadavg)" >> "$run/machine.txt"

# ---- 2. the demo drive, with the programs' resident memory -----------------------------------
if [ "${BENCH_SKIP_DRIVE:-}" != 1 ]; then
  rm -f "$run/rss.csv"
  pids=()
  # One at a time, newest first, each waited for: the simulator must remove its stand-in game
  # process while the display it draws on still exists.
  cleanup() {
    for ((i=${#pids[@]}-1; i>=0; i--)); do
      kill "${pids[i]}" 2>/dev/null || true
      wait "${pids[i]}" 2>/dev/null || true
    done
  }
  trap cleanup EXIT INT TERM
  # wait_for <seconds> <command...>
  wait_for() {
    local end=$((SECONDS + $1)); shift
    while [ $SECONDS -lt $end ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
    return 1
  }
  rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
  # Resident memory of every descendant of a process (the web engine's helper processes).
  descendants_rss_kb() {
    local total=0 kids child
    kids="$(cat /proc/"$1"/task/*/children 2>/dev/null || true)"
    for child in $kids; do
      total=$((total + $(rss_kb "$child") + $(descendants_rss_kb "$child")))
    done
    echo "$total"
  }

  bin="$build/bin"
  app="$run/app"
  rm -rf "$app" "$run/runtime"
  mkdir -p "$app" "$run/runtime"
  chmod 700 "$run/runtime"
  cp -a "$bin/." "$app/"
  port_file="$run/standin.port"
  rm -f "$port_file" "$run/standin.db"
  "$bin/calvora-backend-standin" --db "$run/standin.db" serve --listen 127.0.0.1:0 --port-file "$port_file" \
    --seed-driver demo:calvora-demo > "$run/standin.log" 2>&1 & pids+=($!)
  wait_for 10 test -s "$port_file" || { echo "stand-in did not start"; exit 1; }
  port="$(cat "$port_file")"
  cat > "$app/calvora_services.json" <<JSON
{"tts_base": "http://127.0.0.1:$port", "stt_base": "http://127.0.0.1:$port", "stt_key": ""}
JSON
  cat > "$app/tracker_config.json" <<JSON
{"api_url": "http://127.0.0.1:$port", "username": "demo", "password": "calvora-demo",
 "api_token": "", "overlay_enabled": true, "overlay_pos_x": null, "overlay_pos_y": null}
JSON

  display=""
  for n in $(seq 80 99); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
  done
  [ -n "$display" ] || { echo "no free X display number"; exit 1; }
  export DISPLAY="$display" XDG_RUNTIME_DIR="$run/runtime"
  Xvfb "$DISPLAY" -screen 0 1600x900x24 -nolisten tcp > "$run/xvfb.log" 2>&1 & pids+=($!)
  wait_for 10 xdpyinfo || { echo "Xvfb did not start"; exit 1; }
  openbox > /dev/null 2>&1 & pids+=($!)
  xcompmgr > /dev/null 2>&1 & pids+=($!)

  "$bin/calvora-telemetry-sim" --game-process --game-window --loop --quiet \
    "$bin/telemetry-scenarios/demo_drive.json" > "$run/sim.log" 2>&1 & pids+=($!)
  sleep 1
  echo "== demo drive: ${drive_seconds} s on display $DISPLAY (stand-in on port $port)"
  QT_LOGGING_RULES="*.debug=false" "$app/calvora_tracker" > "$run/tracker.log" 2>&1 & tracker=$!; pids+=($tracker)
  wait_for 30 grep -q tracker_auth.php "$run/standin.log" || echo "   the tracker did not sign in (see $run/standin.log)"
  phone_env=()
  [ "$(id -u)" -eq 0 ] && phone_env=(QTWEBENGINE_DISABLE_SANDBOX=1)  # the web engine refuses root otherwise
  env "${phone_env[@]}" "$app/cabphone" > "$run/cabphone.out" 2>&1 & phone=$!; pids+=($phone)

  # The driver answers each dialog (the success message after every delivery) as it comes;
  # unanswered, they would pile up and their windows would count as the tracker's memory.
  dismiss_dialogs() {
    local w name
    for w in $(xdotool search --onlyvisible --classname '^calvora_tracker$' 2>/dev/null); do
      name="$(xdotool getwindowname "$w" 2>/dev/null)" || continue
      case "$name" in ""|Calvora*|calvora_tracker) continue ;; esac
      timeout 5 xdotool windowactivate --sync "$w" key Return 2>/dev/null || true
    done
  }
  echo "seconds,tracker_rss_kb,cabphone_rss_kb,cabphone_helpers_rss_kb" > "$run/rss.csv"
  start=$SECONDS
  for ((t = 10; t <= drive_seconds; t += 10)); do
    sleep $((start + t - SECONDS > 0 ? start + t - SECONDS : 0))
    if ! kill -0 "$tracker" 2>/dev/null; then
      status=0; wait "$tracker" || status=$?
      echo "   calvora_tracker ended early, after $t s (exit status $status; see $run/tracker.log)"
      break
    fi
    if [ -z "${phone_gone:-}" ] && ! kill -0 "$phone" 2>/dev/null; then
      phone_gone=$t
      # A tracker that signs out or is sanctioned ends every cabphone of this user: on a shared
      # machine, another drive's tracker may end this one.
      echo "   cabphone ended after $t s (see $run/runtime/calvora/cabphone.log)"
    fi
    dismiss_dialogs
    if [ -n "${phone_gone:-}" ]; then phone_rss=","; else phone_rss="$(rss_kb "$phone"),$(descendants_rss_kb "$phone")"; fi
    echo "$t,$(rss_kb "$tracker"),$phone_rss" >> "$run/rss.csv"
    if [ $((t % 60)) -eq 0 ]; then echo "   $t s: $(tail -1 "$run/rss.csv")"; fi
  done
  import -window root "$run/drive-end.png" 2>/dev/null || true
  grep -c "tracker_live.php" "$run/standin.log" > "$run/live_posts.txt" || true
  grep -c "tracker_job.php" "$run/standin.log" > "$run/job_posts.txt" || true
  cleanup
  pids=()
fi
echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >> "$run/machine.txt"

# ---- 3. the table ----------------------------------------------------------------------------
python3 - "$run" <<'PY'
import csv, json, os, re, sys

run = sys.argv[1]
machine = dict(l.rstrip("\n").split("=", 1) for l in open(os.path.join(run, "machine.txt")) if "=" in l)

def text(name):
    p = os.path.join(run, name)
    return open(p, errors="replace").read() if os.path.exists(p) else ""

def gbench(name):
    p = os.path.join(run, f"bench-{name}.json")
    try:
        return json.load(open(p)).get("benchmarks", [])
    except (OSError, ValueError):
        return []

def gb_entry(rows, run_name, aggregate=None):
    # Run names carry the options after a slash ("BM_SamplingPass/repeats:9").
    for r in rows:
        name = r.get("run_name", r.get("name", ""))
        if name.split("/")[0] == run_name and (aggregate is None or r.get("aggregate_name") == aggregate):
            return r
    return None

def us(r):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[r.get("time_unit", "ns")]
    return r["real_time"] * scale

def first(pattern, source, flags=re.I):
    m = re.search(pattern, source, flags)
    return m.groups() if m else None

rows = []
def row(figure, value, target):
    rows.append((figure, value if value else "not measured (see the raw output)", target))

tracking, overlay = gbench("tracking_bench"), gbench("overlay_bench")
others = text("bench-others.log")

r = gb_entry(tracking, "BM_SamplingPass", "median")
row("one listener sampling pass with its job evaluation", r and f"{us(r):.2f} µs", "< 50 µs")
r = gb_entry(tracking, "BM_SnapshotRead", "median")
row("one telemetry snapshot read from shared memory", r and f"{us(r):.2f} µs", "< 20 µs")
r = next((x for x in tracking if x.get("name", "").startswith("BM_ListenerCpuWhileDriving")), None)
row("listener CPU while driving (one 60 s run)", r and "listener_cpu_percent" in r and f"{r['listener_cpu_percent']:.2f} % of a core", "< 1 %")

g = first(r"update_live_ui[^\n]*?median\s*([\d.]+)\s*ms", others)
row("dashboard live refresh with the gauge redraw", g and f"{float(g[0]):.3f} ms", "< 1.5 ms")
g = first(r"start to window shown[\s\S]{0,400}?median\s*([\d.]+)\s*ms", others)
row("tracker start to window shown", g and f"{float(g[0]):.0f} ms", "< 500 ms")

def push(arg):
    r = next((x for x in overlay if x.get("name", "").startswith(f"BM_PushPhoneTelemetryBothCopies/{arg}")), None)
    return r and "median_us" in r and f"{r['median_us']:.0f} µs"
a, b = push(0), push(1)
row("`push_phone_telemetry`, both copies (temporary folder on disk / on tmpfs)",
    (a or b) and f"{a or '–'} / {b or '–'}", "< 300 µs")
r = next((x for x in overlay if x.get("name", "").startswith("BM_IdleHotkeyPollAndHudFocusCheck")), None)
floor = next((x for x in overlay if x.get("name", "").startswith("BM_IdleApplicationOnly")), None)
value = r and "cpu_percent_of_one_core" in r and f"{r['cpu_percent_of_one_core']:.2f} % of a core"
if value and floor and "cpu_percent_of_one_core" in floor:
    value += f" (idle Qt application alone: {floor['cpu_percent_of_one_core']:.2f} %)"
row("hotkey poll + HUD focus check, idle", value, "< 0.5 %")

g = first(r"page server /api/telemetry\s*:\s*([\d.]+)\s*req/s", others)
row("phone server `/api/telemetry`", g and f"{float(g[0]):,.0f} req/s", "≥ 5,000 req/s")
g = first(r"page server /\S+\.(?:css|js|html)\s*:\s*([\d.]+)\s*req/s", others)
p = first(r"python3 -m http.server\s*:\s*([\d.]+)\s*req/s", others)
ratio = g and p and float(p[0]) > 0 and float(g[0]) / float(p[0])
row("phone server static file (against `python3 -m http.server`, same file, same run)",
    g and (f"{float(g[0]):,.0f} req/s" + (f" ({ratio:.1f}×; python {float(p[0]):,.0f} req/s)" if ratio else "")),
    "≥ 5,000 req/s and ≥ 10×")
g = first(r"__phoneTelemetry[^\n]*?median\s*([\d.]+)\s*ms(?:[^\n]*?p95\s*([\d.]+)\s*ms)?", others)
row("telemetry push to the page (sample → `__phoneTelemetry`)",
    g and (f"{float(g[0]):.1f} ms" + (f" (p95 {float(g[1]):.1f} ms)" if g[1] else "")), "< 20 ms")

samples = []
p = os.path.join(run, "rss.csv")
if os.path.exists(p):
    samples = [{k: int(v) if v else 0 for k, v in r.items()} for r in csv.DictReader(open(p))]
def at(seconds, key):
    r = next((s for s in samples if s["seconds"] == seconds), None)
    return r and r[key] / 1024
def mb(v):
    return f"{v:.0f} MB"
def mb_or_dash(v):
    return mb(v) if v else "–"
t1, t5 = at(60, "tracker_rss_kb"), at(300, "tracker_rss_kb")
late = [s["tracker_rss_kb"] / 1024 for s in samples if s["seconds"] >= 120]
row("calvora_tracker RSS, signed in, demo drive: 1 min / 5 min",
    t1 and (f"{mb(t1)} / {mb_or_dash(t5)}" + (f" (2–5 min: {min(late):.0f}–{max(late):.0f} MB)" if late else "")),
    "< 120 MB, not growing")
c1, c5 = at(60, "cabphone_rss_kb"), at(300, "cabphone_rss_kb")
h1, h5 = at(60, "cabphone_helpers_rss_kb"), at(300, "cabphone_helpers_rss_kb")
row("cabphone RSS, same drive: 1 min / 5 min (+ its web engine helper processes)",
    c1 and f"{mb(c1)} / {mb_or_dash(c5)} (+ {mb(h1 or 0)} / {mb_or_dash(h5)})", "—")

print()
print(f"Machine: {machine.get('cpu', '?')}, {machine.get('cores', '?')} cores, {machine.get('memory', '?')}, "
      f"Linux {machine.get('kernel', '?')}; {machine.get('started', '')}")
print(f"Load average (1/5/15 min): {machine.get('load_before', '?')} at the start, "
      f"{machine.get('load_after_benchmarks', '?')} after the benchmarks, {machine.get('load_end', '?')} at the end")
live = text("live_posts.txt").strip()
if live:
    print(f"Demo drive: {live} live-stream posts and {text('job_posts.txt').strip() or 0} job posts reached the stand-in")
print()
print("| What | Median | Target |")
print("|---|---|---|")
for figure, value, target in rows:
    print(f"| {figure} | {value} | {target} |")
if samples:
    last = samples[-1]["seconds"]
    gone = next((x["seconds"] for x in samples if not x["cabphone_rss_kb"]), None)
    print()
    print(f"Demo drive sampled for {last} s" + (f"; cabphone was ended after {gone} s" if gone else "") + ".")
PY
