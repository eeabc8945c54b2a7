#!/usr/bin/env bash
# The project's performance table in one command (run by hand, not in CI):
#  1. builds the release build and runs its benchmarks (`ctest -L bench`);
#  2. runs the demo drive on a private virtual display: the stand-in backend, the telemetry
#     simulator on the looping demo drive (with its stand-in game process and window), the
#     tracker signed in, and the phone; samples every 10 s the resident memory (RSS) of
#     calvora_tracker and, through scripts/proc_usage.py, the CPU time and proportional memory
#     (PSS) of cabphone with all its web engine helper processes, while the phone is shown,
#     then hidden (the tracker's toggle flag), then shown and put in the pocket (its own button);
#  3. prints one table (figure, median, target) with the machine's description and load
#     (docs/BENCHMARKS.md holds the current table and how each figure is measured).
# Every raw output stays in BENCH_DIR. The drive uses the machine's telemetry memory
# (/SCSTelemetry) and a stand-in game process, as the demo does: run it when no game and no
# other drive are running.
# The web engine's sandbox is on only for an ordinary user (root must switch it off, and then
# its processes differ), so the drive's programs never run as root: invoked as root, the script
# runs them as BENCH_USER (default calvora-bench, created when missing) with the drive's own
# HOME and XDG_RUNTIME_DIR.
#   BUILD_DIR (default build/release)   BENCH_DIR (default ./bench-run)
#   BENCH_DRIVE_SECONDS (default 300)   BENCH_SKIP_CTEST=1 / BENCH_SKIP_DRIVE=1: one half only (the
#   table is made from what BENCH_DIR holds, so a skipped half shows its earlier results; a
#   drive-only run builds only the drive's programs)
#   BENCH_DISCORD=1: the drive runs with the Discord presence on, against a fake Discord on the
#   runtime folder's socket (what it received: BENCH_DIR/discord.json)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1  # builds in any folder share the compiler cache (see setup.sh)
cd "$here"
build="${BUILD_DIR:-$here/build/release}"
run="${BENCH_DIR:-$here/bench-run}"
drive_seconds="${BENCH_DRIVE_SECONDS:-300}"
mkdir -p "$run"
run="$(cd "$run" && pwd)"

bash scripts/setup.sh --no-build
echo "== building ($build)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "${BENCH_SKIP_CTEST:-}" = 1 ]; then
  cmake --build "$build" -j "$(nproc)" --target calvora_tracker cabphone calvora-backend-standin \
    calvora-telemetry-sim bench_fake_discord >/dev/null
else
  cmake --build "$build" -j "$(nproc)" --target all calvora_tests_bench >/dev/null  # CI builds no benchmarks
fi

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
  for b in tracking_bench overlay_bench logbook_bench; do
    BENCHMARK_OUT="$run/bench-$b.json" BENCHMARK_OUT_FORMAT=json \
      ctest --test-dir "$build" -L bench -R "^$b\$" -V --timeout 900 > "$run/bench-$b.log" 2>&1 ||
      echo "   $b failed (see $run/bench-$b.log)"
  done
  ctest --test-dir "$build" -L bench -E '^(tracking_bench|overlay_bench|logbook_bench)$' -V --timeout 900 \
    > "$run/bench-others.log" 2>&1 || echo "   some benchmarks failed (see $run/bench-others.log)"
fi
echo "load_after_benchmarks=$(cut -d' ' -f1-3 /proc/loadavg)" >> "$run/machine.txt"

# ---- 2. the demo drive, with the programs' memory and the phone's CPU ------------------------
if [ "${BENCH_SKIP_DRIVE:-}" != 1 ]; then
  rm -f "$run/rss.csv" "$run"/usage-*.jsonl "$run/pocket.txt"
  pids=()
  # One at a time, newest first, each waited for: the simulator must remove its stand-in game
  # process while the display it draws on still exists. Each is a child of this shell, not yet
  # waited for, so its pid cannot belong to anyone else.
  cleanup() {
    for ((i=${#pids[@]}-1; i>=0; i--)); do
      kill "${pids[i]}" 2>/dev/null || true
      wait "${pids[i]}" 2>/dev/null || true
    done
    keep_runtime
  }
  # XDG_RUNTIME_DIR is in memory on a driver's desktop (/run/user/<uid>, a tmpfs), and the tracker
  # writes the phone's telemetry file there up to ten times a second: the drive's runtime folder
  # is a tmpfs folder too (/dev/shm), copied into BENCH_DIR/runtime when the drive ends.
  # BENCH_RUNTIME_ON_DISK=1 keeps it in BENCH_DIR (on the disk) from the start, to compare.
  runtime="$run/runtime"
  keep_runtime() {
    [ "$runtime" != "$run/runtime" ] && [ -d "$runtime" ] || return 0
    cp -a "$runtime/." "$run/runtime/" 2>/dev/null || true
    rm -rf "$runtime"
  }
  trap cleanup EXIT INT TERM
  # wait_for <seconds> <command...>
  wait_for() {
    local end=$((SECONDS + $1)); shift
    while [ $SECONDS -lt $end ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
    return 1
  }
  rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
  # sample_usage <name> <pid> <phase> <seconds>: one line of $run/usage-<name>.jsonl with the CPU
  # ticks (per thread) and PSS of the process and all its descendants, and the machine's load.
  # The table turns two lines into CPU % over the time between them, and the lines into PSS.
  sample_usage() {
    local snap
    snap="$(python3 "$here/scripts/proc_usage.py" snapshot "$2" 2>/dev/null)" || return 0
    printf '{"t": %s, "phase": "%s", "snap": %s}\n' "$4" "$3" "$snap" >> "$run/usage-$1.jsonl"
  }

  bin="$build/bin"
  app="$run/app"
  rm -rf "$app" "$run/runtime" "$run/home" "$run/standin"
  mkdir -p "$app" "$run/runtime" "$run/home" "$run/standin"
  chmod 700 "$run/runtime" "$run/home"
  [ "${BENCH_RUNTIME_ON_DISK:-}" = 1 ] || runtime="$(mktemp -d /dev/shm/calvora-bench-runtime.XXXXXX)"
  cp -a "$bin/." "$app/"
  as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    user="${BENCH_USER:-calvora-bench}"
    if ! id "$user" >/dev/null 2>&1; then
      echo "== creating the user $user: the drive's programs run as an ordinary user"
      useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
    fi
    chown -R "$user:" "$app" "$run/runtime" "$runtime" "$run/home" "$run/standin"
    as_user=(setpriv --reuid="$user" --regid="$user" --init-groups --)
  fi
  # Every program of the drive: as that user, with the drive's own HOME (XDG_RUNTIME_DIR and
  # DISPLAY are exported below). A command, not a function: started with &, setpriv and env end
  # in exec, so $! is the program itself.
  drive_run=("${as_user[@]}" env HOME="$run/home")
  "${drive_run[@]}" test -x "$app/cabphone" ||
    { echo "the drive's user cannot reach $app: put BENCH_DIR where every user can read"; exit 1; }

  port_file="$run/standin/port"
  "${drive_run[@]}" "$bin/calvora-backend-standin" --db "$run/standin/standin.db" serve --listen 127.0.0.1:0 \
    --port-file "$port_file" --seed-driver demo:calvora-demo > "$run/standin.log" 2>&1 & pids+=($!)
  wait_for 10 test -s "$port_file" || { echo "stand-in did not start"; exit 1; }
  port="$(cat "$port_file")"
  cat > "$app/calvora_services.json" <<JSON
{"tts_base": "http://127.0.0.1:$port", "stt_base": "http://127.0.0.1:$port", "stt_key": ""}
JSON
  presence_members=""
  [ "${BENCH_DISCORD:-}" = 1 ] && presence_members=', "discord_presence": true, "discord_app_id": "1234567890"'
  cat > "$app/tracker_config.json" <<JSON
{"api_url": "http://127.0.0.1:$port", "username": "demo", "password": "calvora-demo",
 "api_token": "", "overlay_enabled": true, "overlay_pos_x": null, "overlay_pos_y": null$presence_members}
JSON
  [ ${#as_user[@]} -eq 0 ] || chown "$user:" "$app/calvora_services.json" "$app/tracker_config.json"

  display=""
  for n in $(seq 80 99); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
  done
  [ -n "$display" ] || { echo "no free X display number"; exit 1; }
  export DISPLAY="$display" XDG_RUNTIME_DIR="$runtime"
  echo "runtime_folder=$runtime ($(stat -f -c %T "$runtime"))" >> "$run/machine.txt"
  "${drive_run[@]}" Xvfb "$DISPLAY" -screen 0 1600x900x24 -nolisten tcp > "$run/xvfb.log" 2>&1 & pids+=($!)
  wait_for 10 "${drive_run[@]}" xdpyinfo || { echo "Xvfb did not start"; exit 1; }
  "${drive_run[@]}" openbox > /dev/null 2>&1 & pids+=($!)
  rm -f "$run/discord.json" "$run/standin/discord.json"
  if [ "${BENCH_DISCORD:-}" = 1 ]; then
    cp "$build/tests-bin/bench_fake_discord" "$run/standin/"
    "${drive_run[@]}" "$run/standin/bench_fake_discord" "$runtime/discord-ipc-0" "$run/standin/discord.json" \
      > "$run/discord.log" 2>&1 & pids+=($!)
  fi
  "${drive_run[@]}" xcompmgr > /dev/null 2>&1 & pids+=($!)

  "${drive_run[@]}" "$bin/calvora-telemetry-sim" --game-process --game-window --loop --quiet \
    "$bin/telemetry-scenarios/demo_drive.json" > "$run/sim.log" 2>&1 & sim=$!; pids+=($sim)
  sleep 1
  # Another drive or a test of another user holding /SCSTelemetry: nothing would be driven.
  kill -0 "$sim" 2>/dev/null || { echo "the simulator ended: $(cat "$run/sim.log"); retry when it is free"; exit 1; }
  echo "== demo drive: ${drive_seconds} s on display $DISPLAY (stand-in on port $port)"
  QT_LOGGING_RULES="*.debug=false" "${drive_run[@]}" "$app/calvora_tracker" > "$run/tracker.log" 2>&1 & tracker=$!; pids+=($tracker)
  wait_for 30 grep -q tracker_auth.php "$run/standin.log" || echo "   the tracker did not sign in (see $run/standin.log)"
  "${drive_run[@]}" "$app/cabphone" > "$run/cabphone.out" 2>&1 & phone=$!; pids+=($phone)

  # The driver answers each dialog (the success message after every delivery) as it comes;
  # unanswered, they would pile up and their windows would count as the tracker's memory.
  dismiss_dialogs() {
    local w name
    for w in $("${drive_run[@]}" xdotool search --onlyvisible --classname '^calvora_tracker$' 2>/dev/null); do
      name="$("${drive_run[@]}" xdotool getwindowname "$w" 2>/dev/null)" || continue
      case "$name" in ""|Calvora*|calvora_tracker) continue ;; esac
      timeout 5 "${drive_run[@]}" xdotool windowactivate --sync "$w" key Return 2>/dev/null || true
    done
  }
  # The phone as the driver uses it: shown, then hidden by the tracker's toggle flag (Insert),
  # then shown again and put in the pocket with the page's own button (Setări, Pune în buzunar).
  # Each switch is followed by 10 s that no figure counts. Phases: start, shown, hidden, pocket.
  phase_len=$(( drive_seconds / 5 / 10 * 10 ))
  pocket_from=$(( drive_seconds - phase_len - 10 ))
  hidden_from=$(( pocket_from - phase_len - 10 ))
  [ "$hidden_from" -ge 40 ] || { hidden_from=$((drive_seconds + 1)); pocket_from=$hidden_from; }
  toggle_phone() { "${drive_run[@]}" sh -c 'printf toggle > "$1"' _ "$XDG_RUNTIME_DIR/calvora/cv_phone_toggle.flag"; }
  # The page's layout at 260 x 554 (home screen: the fourth app; settings: the first button).
  click_phone() {
    local w
    w="$("${drive_run[@]}" xdotool search --onlyvisible --name '^Calvora Phone$' 2>/dev/null | head -1)"
    [ -n "$w" ] && "${drive_run[@]}" xdotool mousemove --window "$w" "$1" "$2" click 1
  }
  # The colour at the middle of the phone: the phone's own background when it is out, the
  # desktop behind the transparent window when it is in the pocket.
  phone_pixel() {
    local w
    w="$("${drive_run[@]}" xdotool search --onlyvisible --name '^Calvora Phone$' 2>/dev/null | head -1)" || return 0
    [ -n "$w" ] || return 0
    eval "$("${drive_run[@]}" xdotool getwindowgeometry --shell "$w")"
    "${drive_run[@]}" import -window root -crop "1x1+$((X + 130))+$((Y + 200))" txt:- 2>/dev/null | tail -1 | awk '{print $3}'
  }
  # The tracker's main window (its title starts with the program's name), for xdotool.
  tracker_window() {
    local w
    for w in $("${drive_run[@]}" xdotool search --classname '^calvora_tracker$' 2>/dev/null); do
      case "$("${drive_run[@]}" xdotool getwindowname "$w" 2>/dev/null)" in
        "Calvora Tracker v"*) timeout 5 "${drive_run[@]}" xdotool "$1" "$w" 2>/dev/null || true; return ;;
      esac
    done
  }
  phase=start
  echo "seconds,tracker_rss_kb" > "$run/rss.csv"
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
      echo "   cabphone ended after $t s (see $runtime/calvora/cabphone.log, kept in $run/runtime)"
    fi
    [ -n "${phone_gone:-}" ] || sample_usage cabphone "$phone" "$phase" "$t"
    sample_usage tracker "$tracker" "$phase" "$t"
    dismiss_dialogs
    echo "$t,$(rss_kb "$tracker")" >> "$run/rss.csv"
    if [ $((t % 60)) -eq 0 ]; then echo "   $t s: $(tail -1 "$run/rss.csv")"; fi
    # The phase of the next 10 s.
    if [ "$t" -eq "$hidden_from" ] || [ "$t" -eq "$pocket_from" ]; then
      phase=switch
      toggle_phone
      # The tracker's window goes down with the phone and stays down: its minimised phases.
      [ "$t" -eq "$hidden_from" ] && tracker_window windowminimize
      if [ "$t" -eq "$pocket_from" ]; then
        sleep 2
        before="$(phone_pixel)"
        click_phone 217 420; sleep 1; click_phone 130 283; sleep 1
        after="$(phone_pixel)"
        echo "phone pixel before and after the pocket button: ${before:-?} ${after:-?}" > "$run/pocket.txt"
      fi
    elif [ "$phase" = switch ]; then
      if [ "$t" -gt "$pocket_from" ]; then phase=pocket; else phase=hidden; fi
    elif [ "$t" -ge 30 ] && [ "$phase" = start ]; then
      phase=shown
      tracker_window windowactivate  # the dashboard in view while the phone is shown
      "${drive_run[@]}" import -window root "$run/drive-shown.png" 2>/dev/null || true
    fi
  done
  "${drive_run[@]}" import -window root "$run/drive-end.png" 2>/dev/null || true
  grep -c "tracker_live.php" "$run/standin.log" > "$run/live_posts.txt" || true
  grep -c "tracker_job.php" "$run/standin.log" > "$run/job_posts.txt" || true
  cleanup
  if [ -f "$run/standin/discord.json" ]; then cp "$run/standin/discord.json" "$run/discord.json"; fi
  pids=()
fi
echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >> "$run/machine.txt"

# ---- 3. the table ----------------------------------------------------------------------------
python3 - "$run" "$here/scripts" <<'PY'
import csv, json, os, pwd, re, statistics, sys

run = sys.argv[1]
sys.path.insert(0, sys.argv[2])
import proc_usage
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

tracking, overlay, logbook = gbench("tracking_bench"), gbench("overlay_bench"), gbench("logbook_bench")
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
r = gb_entry(logbook, "BM_LogbookFirstScreen", "median")
row("logbook's first screen with 10,000 jobs stored", r and f"{us(r) / 1000:.1f} ms", "< 50 ms")
r = gb_entry(logbook, "BM_JobEndQueuedByTheListener")
row("a job's end handed to the logbook by the listener (queued)", r and f"{us(r):.2f} µs", "off the listener's thread")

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

# cabphone with its web engine helper processes, from the drive's usage lines (proc_usage.py).
def usage(name):
    p = os.path.join(run, f"usage-{name}.jsonl")
    return [json.loads(l) for l in open(p) if l.strip()] if os.path.exists(p) else []
def phase_cpu(lines, phase):
    """CPU over one phase: from the line before its first line to its last line."""
    idx = [i for i, l in enumerate(lines) if l["phase"] == phase]
    return idx and idx[0] > 0 and proc_usage.cpu(lines[idx[0] - 1]["snap"], lines[idx[-1]]["snap"])
def cpu_text(r, own):
    if not r:
        return None
    helpers = r["percent"] - dict(r["by_kind"]).get(own, 0.0)
    busy = f"machine {r['machine_percent']:.0f} % busy, " if r["machine_percent"] is not None else ""
    return (f"{r['percent']:.2f} % of a core (web engine helpers {helpers:.2f} %; over {r['seconds']:.0f} s, "
            f"{busy}load {r['load'][0]})")

phone = usage("cabphone")
drive = [l for l in phone if l["phase"] != "start"]
# A sample taken while another program shared the phone's pages (another cabphone, another web
# engine) charges part of them to it: such samples are left out, or, when all are, said.
all_pss = [(l["t"], *proc_usage.total_pss_kb(l["snap"]), len(l["snap"]["procs"]), len(l["snap"].get("sharing", [])))
           for l in drive]
clean = [x for x in all_pss if not x[4]]
pss = clean or all_pss
value = None
if pss:
    mbs = sorted(kb / 1024 for _, kb, _, _, _ in pss)
    first_min = next((kb / 1024 for t, kb, _, _, _ in pss if t >= 60), mbs[0])
    unreadable = max(x[2] for x in pss)
    shared = ""
    if len(clean) < len(all_pss):
        shared = (f"; {len(all_pss) - len(clean)} of {len(all_pss)} samples left out: other web engine processes "
                  "shared its pages" if clean else "; other web engine processes shared its pages all along: "
                  "lower than alone")
    value = (f"{statistics.median(mbs):.0f} MB, max {mbs[-1]:.0f} MB (at 1 min {first_min:.0f} MB, at "
             f"{pss[-1][0]} s {pss[-1][1] / 1024:.0f} MB; {pss[-1][3]} processes"
             + (f"; {unreadable} unreadable, left out" if unreadable else "") + shared + ")")
row("cabphone PSS incl. web engine helpers, demo drive from 30 s on: median, max", value, "≤ 180 MB, flat over 5 min")
cpu = {phase: phase_cpu(phone, phase) for phase in ("shown", "hidden", "pocket")}
row("cabphone CPU incl. web engine helpers, phone shown", cpu_text(cpu["shown"], "cabphone"), "≤ 2 % of one core")
row("cabphone CPU incl. web engine helpers, phone hidden", cpu_text(cpu["hidden"], "cabphone"), "≤ 0.3 % of one core")
tracker = usage("tracker")
tracker_cpu = {phase: phase_cpu(tracker, phase) for phase in ("shown", "hidden", "pocket")}
def tracker_cpu_text(r):
    if not r:
        return None
    busy = f"machine {r['machine_percent']:.0f} % busy, " if r["machine_percent"] is not None else ""
    return f"{r['percent']:.2f} % of a core (whole process, over {r['seconds']:.0f} s, {busy}load {r['load'][0]})"
row("tracker CPU, whole process, dashboard in view (HUD and phone fed)", tracker_cpu_text(tracker_cpu["shown"]),
    "≤ 3 % of one core")
row("tracker CPU, whole process, window minimised (HUD and phone fed)", tracker_cpu_text(tracker_cpu["hidden"]),
    "≤ 1 % of one core")
tracker_pss = [(l["t"], proc_usage.total_pss_kb(l["snap"])[0] / 1024) for l in tracker if l["phase"] != "start"]
row("tracker PSS, demo drive from 30 s on: median, max",
    tracker_pss and (f"{statistics.median(mb for _, mb in tracker_pss):.0f} MB, max "
                     f"{max(mb for _, mb in tracker_pss):.0f} MB (at {tracker_pss[-1][0]} s "
                     f"{tracker_pss[-1][1]:.0f} MB)"), "≤ 40 MB, flat")
pocket = text("pocket.txt").split()
pocket_ok = len(pocket) >= 2 and pocket[-1] != pocket[-2] and "?" not in pocket[-2:]
row("cabphone CPU incl. web engine helpers, phone in the pocket",
    cpu_text(cpu["pocket"], "cabphone") if pocket_ok else None, "≤ 0.3 % of one core")

print()
print(f"Machine: {machine.get('cpu', '?')}, {machine.get('cores', '?')} cores, {machine.get('memory', '?')}, "
      f"Linux {machine.get('kernel', '?')}; {machine.get('started', '')}")
print(f"Load average (1/5/15 min): {machine.get('load_before', '?')} at the start, "
      f"{machine.get('load_after_benchmarks', '?')} after the benchmarks, {machine.get('load_end', '?')} at the end")
live = text("live_posts.txt").strip()
if live:
    print(f"Demo drive's runtime folder (XDG_RUNTIME_DIR): {machine.get('runtime_folder', '?')}")
    print(f"Demo drive: {live} live-stream posts and {text('job_posts.txt').strip() or 0} job posts reached the stand-in")
discord = text("discord.json").strip()
if discord:
    d = json.loads(discord)
    print(f"Discord presence ON (fake Discord): {d.get('connections')} connection(s), {d.get('activities')} "
          f"activity updates received; the last: {json.dumps(d.get('last'), ensure_ascii=False)}")
print()
print("| What | Median | Target |")
print("|---|---|---|")
for figure, value, target in rows:
    print(f"| {figure} | {value} | {target} |")
if samples:
    last = samples[-1]["seconds"]
    gone = phone and phone[-1]["t"] < last and phone[-1]["t"] + 10
    print()
    print(f"Demo drive sampled for {last} s" + (f"; cabphone was ended after {gone} s" if gone else "") + ".")
if phone:
    procs = phone[-1]["snap"]["procs"]
    renderers = [p for p in procs if p["kind"] == "renderer"]
    users = sorted({p["uid"] for p in procs if p["uid"] is not None})
    sandboxed = renderers and all(p["seccomp"] == 2 and (p["ns_depth"] or 0) >= 2 for p in renderers)
    names = ", ".join(pwd.getpwuid(u).pw_name if u in {p.pw_uid for p in pwd.getpwall()} else str(u) for u in users)
    print(f"cabphone ran as {names} with "
          + ("the web engine's sandbox on: each renderer under a seccomp filter in a PID namespace of its own."
             if sandboxed else "the web engine's sandbox OFF or not seen: these figures are not the product's."))
    print("Where the phone's CPU goes (process kind / thread, % of one core):")
    for phase, r in cpu.items():
        if r:
            print(f"  {phase}: " + ", ".join(f"{name} {pct:.2f}" for name, pct in r["by_thread"][:6]))
    if not pocket_ok:
        print(f"  pocket: the phone did not go into the pocket ({text('pocket.txt').strip() or 'no switch'})")
PY
