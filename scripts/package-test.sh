#!/usr/bin/env bash
# Hand-run packaging check (root; not in CI: see README, "Packaging"). As a new user would:
#  1. builds the .deb and the .tar.gz in BUILD_DIR;
#  2. makes a fresh minimal Debian 12 root (debootstrap --variant=minbase) on a tmpfs in a private
#     mount namespace, so the root and every mount in it vanish with the namespace on any exit;
#     the bootstrapped root and apt's downloads are kept in CACHE, so a rerun bootstraps and
#     downloads nothing it already has;
#  3. installs the .deb there with apt-get, which resolves its dependencies from Debian's mirror;
#  4. as the root's ordinary user 'driver', on an Xvfb of this machine (its socket bound into the
#     root), starts calvora_tracker and cabphone from /usr/bin: both windows must come up and stay
#     up, the tracker must sign in at the packaged stand-in backend, keep its files in
#     ~/.local/share/calvora and copy the shipped mirror plugin from /usr/lib/calvora/plugins into
#     a stand-in Proton game; the phone must serve its page from /usr/lib/calvora/phone.
#     Screenshots of the login screen and of the phone's home screen land in OUT;
#  5. validates the desktop entries and checks the fonts: each family the style asks for resolves
#     to itself, and every non-ASCII character of the tracker's and the phone page's sources has
#     a glyph in one of those families (fc-list in the root);
#  6. purges the package: no file of ours may be left outside the driver's home;
#  7. unpacks the .tar.gz into the driver's home and starts both programs from there (a portable
#     install keeps its files beside the programs).
#   BUILD_DIR (build/release; configured for the product alone if new)
#   OUT (build/package-test): results, logs, screenshots
#   CACHE (/var/cache/calvora-package-test)   MIRROR (http://deb.debian.org/debian)
#   REFRESH=1 bootstraps the root again (a cached root older than 30 days is remade anyway).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build/release}"
out="${OUT:-$here/build/package-test}"
cache="${CACHE:-/var/cache/calvora-package-test}"
mirror="${MIRROR:-http://deb.debian.org/debian}"
export build out cache mirror here

# The families the tracker's style sheet (tracker/ui/look.h) and the phone page (phone/phone.css)
# ask for: the text face, the figures' face and the emoji font.
STYLE_FAMILIES=("Noto Sans" "DejaVu Sans Mono" "Noto Color Emoji")

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "package-test: needs root (mounts, chroot, debootstrap)" >&2; exit 2; }
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1  # builds in any folder share the compiler cache
  echo "== building and packing in $build"
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALVORA_BUILD_TEST_LABELS= >/dev/null
  nice cmake --build "$build" -j2
  rm -f "$build"/calvora_*_*.deb "$build"/calvora-*.tar.gz
  (cd "$build" && cpack -G DEB >/dev/null && cpack -G TGZ >/dev/null)
  rm -rf "$out"; mkdir -p "$out/results" "$out/root" "$cache/archives/partial"
  cp "$build"/calvora_*_*.deb "$out/results/"
  cp "$build"/calvora-*.tar.gz "$out/results/calvora.tar.gz"
  echo "   $(ls "$out/results/"*.deb)"
  # Every non-ASCII character the programs show (and a few only comments hold: harmless, they
  # must have a glyph all the same), with the first file that holds it.
  python3 - "$here" > "$out/results/glyphs.txt" <<'PY'
import pathlib, sys, unicodedata
seen = {}
for top in ("tracker", "phone"):
    for p in sorted((pathlib.Path(sys.argv[1]) / top).rglob("*")):
        if p.suffix not in (".cpp", ".h", ".html", ".js", ".css"):
            continue
        for c in p.read_text(encoding="utf-8"):
            # Skip what draws nothing itself: joiners, variation selectors, combining marks, spaces.
            if ord(c) > 0x7F and unicodedata.category(c) not in ("Cf", "Mn", "Zs"):
                seen.setdefault(c, p.relative_to(sys.argv[1]))
for c, p in sorted(seen.items()):
    print(f"{ord(c):x} {c} {p}")
PY
  echo "   $(wc -l < "$out/results/glyphs.txt") characters to find a glyph for"
  exec unshare --mount --propagation private bash "$0" --inside
fi

# ---- inside the private mount namespace ---------------------------------------------------------
root="$(realpath "$out/root")"   # as /proc/<pid>/root shows it
res="$out/results"
base_tar="$cache/bookworm-minbase.tar"
failures=0
pass() { echo "   ok    $*"; }
fail() { echo "   FAIL  $*"; failures=$((failures + 1)); }
note() { echo "   note  $*"; }
# wait_for <seconds> <command...>: polls every 0.2 s
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

pids=()          # the programs under test and the stand-in
desktop_pids=()  # the X server and its window manager
# stop <pid...>: ends them, last started first
stop() { local i; for ((i=$#; i>=1; i--)); do kill "${!i}" 2>/dev/null || true; wait "${!i}" 2>/dev/null || true; done; }
# Ends the programs, then anything still running in the root (the web engine's helpers).
stop_programs() {
  stop "${pids[@]}"; pids=()
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
  sleep 0.5
}
cleanup() {
  stop_programs
  stop "${desktop_pids[@]}"
  umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Commands in the root, as root and (below) as the driver: arrays, not functions, so that a
# program started in the background is the process whose id $! gives.
in_root=(chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)

echo "== a fresh minimal Debian 12 root"
mount -t tmpfs -o size=8g,mode=755 calvora-package-root "$root"
if [ -z "${REFRESH:-}" ] && [ -n "$(find "$base_tar" -mtime -30 2>/dev/null)" ]; then
  tar -xf "$base_tar" -C "$root"
  pass "root unpacked from $base_tar"
else
  start=$SECONDS
  if ! debootstrap --variant=minbase bookworm "$root" "$mirror" > "$res/debootstrap.log" 2>&1; then
    fail "debootstrap: $(tail -3 "$res/debootstrap.log")"; exit 1
  fi
  tar -cf "$base_tar.new" -C "$root" . && mv "$base_tar.new" "$base_tar"
  pass "debootstrap --variant=minbase bookworm ($((SECONDS - start)) s), kept in $base_tar"
fi
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"   # no telemetry memory of this machine's programs
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=755 tmpfs "$root/run"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cat > "$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
# No services start in the root (a package's maintainer script might try).
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"; chmod 755 "$root/usr/sbin/policy-rc.d"

echo "== .deb: apt-get install"
deb_name="$(basename "$(ls "$res"/calvora_*_*.deb)")"
cp "$res/$deb_name" "$root/tmp/"
start=$SECONDS
if "${in_root[@]}" apt-get update > "$res/apt-update.log" 2>&1 &&
   "${in_root[@]}" apt-get install -y "/tmp/$deb_name" > "$res/apt-install.log" 2>&1; then
  pass "apt-get install ./$deb_name: dependencies resolved ($((SECONDS - start)) s, $(grep -c '^Setting up' "$res/apt-install.log") packages set up)"
else
  fail "apt-get install: $(tail -5 "$res/apt-install.log" "$res/apt-update.log")"; exit 1
fi
"${in_root[@]}" dpkg-query -W -f='${Depends}\n${Recommends}\n' calvora > "$res/declared.txt"
for font in fonts-noto-color-emoji fonts-noto-core fonts-dejavu-core; do
  if grep -qw "$font" "$res/declared.txt" && "${in_root[@]}" dpkg-query -W -f='${db:Status-Status}' "$font" | grep -q '^installed$'; then
    pass "$font declared and installed"
  else
    fail "$font: not declared by the package or not installed"
  fi
done
"${in_root[@]}" dpkg -L calvora | sort > "$res/files.txt"
for f in /usr/bin/calvora_tracker /usr/bin/cabphone /usr/lib/calvora/calvora_tracker /usr/lib/calvora/cabphone \
         /usr/lib/calvora/libcalvora_assistant.so /usr/lib/calvora/phone/index.html /usr/lib/calvora/app_icon.ico \
         /usr/lib/calvora/plugins/calvora-telemetry-mirror.dll \
         /usr/share/applications/calvora-tracker.desktop /usr/share/applications/calvora-cabphone.desktop \
         /usr/share/icons/hicolor/48x48/apps/calvora.png /usr/share/icons/hicolor/256x256/apps/calvora.png; do
  [ -e "$root$f" ] || { fail "missing after install: $f"; absent=1; }
done
[ -z "${absent:-}" ] && pass "files in place ($(wc -l < "$res/files.txt") paths)"
if desktop-file-validate "$root"/usr/share/applications/calvora-*.desktop > "$res/desktop-file-validate.log" 2>&1; then
  pass "desktop entries valid"
else
  fail "desktop-file-validate: $(cat "$res/desktop-file-validate.log")"
fi

echo "== fonts the style asks for"
for family in "${STYLE_FAMILIES[@]}"; do
  got="$("${in_root[@]}" fc-match -f '%{family[0]}' "$family" || true)"
  [ "$got" = "$family" ] && pass "fc-match '$family' -> $got" || fail "fc-match '$family' falls back to '$got'"
done
missing=0
while read -r hex ch where; do
  found=""
  for family in "${STYLE_FAMILIES[@]}"; do
    [ -n "$("${in_root[@]}" fc-list "$family:charset=$hex" family < /dev/null)" ] && { found=1; break; }
  done
  [ -n "$found" ] || { fail "no glyph for U+${hex^^} $ch ($where) in ${STYLE_FAMILIES[*]}"; missing=$((missing + 1)); }
done < "$res/glyphs.txt"
[ "$missing" -eq 0 ] && pass "every one of $(wc -l < "$res/glyphs.txt") characters has a glyph in the style's families"

echo "== .deb: both programs as user 'driver'"
"${in_root[@]}" useradd -m -s /bin/bash driver
uid="$("${in_root[@]}" id -u driver)"; gid="$("${in_root[@]}" id -g driver)"
home="$root/home/driver"
run_dir="/run/user/$uid"
mkdir -p "$root$run_dir"; chown "$uid:$gid" "$root$run_dir"; chmod 700 "$root$run_dir"
# this machine's X server; the root reaches it through the socket folder
mkdir -p "$root/tmp/.X11-unix"
exec 3> "$res/xvfb.display"
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp > "$res/xvfb.log" 2>&1 & desktop_pids+=($!)
exec 3>&-
wait_for 10 test -s "$res/xvfb.display" || { fail "Xvfb did not start"; exit 1; }
display=":$(cat "$res/xvfb.display")"
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
DISPLAY="$display" openbox > "$res/openbox.log" 2>&1 & desktop_pids+=($!)
on_display() { DISPLAY="$display" "$@"; }
# shown <seconds> <window name regex>
shown() { wait_for "$1" on_display xdotool search --onlyvisible --name "$2"; }
as_driver=(chroot --userspec="$uid:$gid" --groups="$gid" "$root" env -i HOME=/home/driver USER=driver LOGNAME=driver
           PATH=/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$display" XDG_RUNTIME_DIR="$run_dir")
# as_driver_file <path under the root> : writes stdin there, owned by the driver
as_driver_file() { mkdir -p "$(dirname "$root$1")"; cat > "$root$1"; chown -R "$uid:$gid" "$home"; }
# shot <window name regex> <png> : the window's place cut from the screen, as the driver sees it
shot() {
  local id geometry
  id="$(on_display xdotool search --onlyvisible --name "$1" | head -1)"
  [ -n "$id" ] || { fail "no window '$1' to take a picture of"; return; }
  geometry="$(on_display xwininfo -id "$id" | awk -F: '/Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2}
    /^ *Width/ {w=$2} /^ *Height/ {h=$2} END {gsub(/ /, "", x); gsub(/ /, "", y); gsub(/ /, "", w); gsub(/ /, "", h)
    printf "%sx%s+%s+%s", w, h, x, y}')"
  on_display import -window root -crop "$geometry" +repage "$2" && echo "   shot  $2"
}

# The web engine's sandbox needs user namespaces, which the kernel refuses inside a chroot.
phone_env=()
if ! "${as_driver[@]}" unshare --user true 2>/dev/null; then
  note "no user namespaces in the chroot: cabphone runs with QTWEBENGINE_DISABLE_SANDBOX=1"
  phone_env=(QTWEBENGINE_DISABLE_SANDBOX=1)
fi

# A stand-in Proton game, for the plugin installer to find.
game="/home/driver/.local/share/Steam/steamapps/common/Euro Truck Simulator 2"
as_driver_file "$game/bin/win_x64/eurotrucks2.exe" < /dev/null

echo "   the login screen (no stored sign-in)"
"${as_driver[@]}" calvora_tracker > "$res/tracker-login.log" 2>&1 & tracker=$!; pids+=($tracker)
if shown 30 "^Calvora Tracker v"; then pass "tracker window shown"; else
  fail "no tracker window: $(tail -5 "$res/tracker-login.log")"; fi
if wait_for 20 test -f "$root$game/bin/win_x64/plugins/calvora-telemetry-mirror.dll"; then
  pass "plugin installer found /usr/lib/calvora/plugins and copied the mirror into the game"
else
  fail "no calvora-telemetry-mirror.dll in the stand-in game's plugins folder"
fi
sleep 3
shot "^Calvora Tracker v" "$res/installed-login.png"
kill -0 "$tracker" 2>/dev/null && pass "tracker still running" || fail "tracker ended: $(tail -5 "$res/tracker-login.log")"
kill "$tracker" 2>/dev/null || true; wait "$tracker" 2>/dev/null || true

"${in_root[@]}" calvora-backend-standin --db /tmp/standin.db serve --listen 127.0.0.1:0 --port-file /tmp/standin.port \
  --seed-driver demo:calvora-demo > "$res/standin.log" 2>&1 & pids+=($!)
wait_for 10 test -s "$root/tmp/standin.port" || fail "stand-in backend did not start"
port="$(cat "$root/tmp/standin.port")"
data=/home/driver/.local/share/calvora
as_driver_file "$data/tracker_config.json" <<JSON
{"api_url": "http://127.0.0.1:$port", "username": "demo", "password": "calvora-demo",
 "api_token": "", "overlay_enabled": true, "overlay_pos_x": null, "overlay_pos_y": null}
JSON
echo "   signed in"
"${as_driver[@]}" calvora_tracker > "$res/tracker.log" 2>&1 & tracker=$!; pids+=($tracker)
shown 30 "^Calvora Tracker v" || fail "no tracker window"
if wait_for 30 grep -q "tracker_auth.php" "$res/standin.log"; then pass "tracker signed in at the stand-in"; else
  fail "the tracker never called tracker_auth.php"; fi
if wait_for 20 grep -q '"password": "dpapi:' "$root$data/tracker_config.json"; then
  pass "settings kept in ~/.local/share/calvora, password stored protected"
else
  fail "settings file not rewritten with a protected password: $(cat "$root$data/tracker_config.json" 2>/dev/null)"
fi
[ ! -e "$root/usr/lib/calvora/tracker_config.json" ] && pass "nothing written into /usr/lib/calvora" ||
  fail "the tracker wrote into its read-only install folder"

"${as_driver[@]}" env "${phone_env[@]}" cabphone > "$res/cabphone.out" 2>&1 & phone=$!; pids+=($phone)
if shown 40 "^Calvora Phone$"; then pass "phone window shown"; else
  fail "no phone window: $(tail -5 "$res/cabphone.out")"; fi
phone_log="$root$run_dir/calvora/cabphone.log"
if wait_for 20 grep -q "Static server started on port" "$phone_log"; then
  phone_port="$(grep -o 'Static server started on port [0-9]*' "$phone_log" | tail -1 | grep -o '[0-9]*$')"
  code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$phone_port/index.html")"
  [ "$code" = 200 ] && pass "phone page served (HTTP $code)" || fail "phone page: HTTP $code"
else
  fail "cabphone did not start its server: $(tail -5 "$phone_log" 2>/dev/null)"
fi
grep -q "UI_DIR=/usr/lib/calvora/phone" "$phone_log" && pass "phone page found in /usr/lib/calvora/phone" ||
  fail "cabphone looked for its page elsewhere: $(grep UI_DIR "$phone_log" | tail -1)"
sleep 4  # let the page paint its home screen with the driver's identity
shot "^Calvora Phone$" "$res/installed-phone.png"
cp "$phone_log" "$res/cabphone.log" 2>/dev/null || true
if kill -0 "$tracker" 2>/dev/null && kill -0 "$phone" 2>/dev/null; then pass "tracker and phone still running"; else
  fail "a program ended early: see $res"; fi
stop_programs

echo "== .deb: apt-get purge"
"${in_root[@]}" apt-get purge -y calvora > "$res/apt-purge.log" 2>&1 || fail "apt-get purge: $(tail -5 "$res/apt-purge.log")"
status="$("${in_root[@]}" dpkg-query -W -f='${db:Status-Status}' calvora 2>/dev/null || true)"
[ "$status" = "not-installed" ] || [ -z "$status" ] && pass "calvora no longer known to dpkg" || fail "dpkg status after purge: $status"
left=0
while read -r f; do
  if [ -e "$root$f" ] && [ ! -d "$root$f" ] || [ -L "$root$f" ]; then fail "left after purge: $f"; left=$((left + 1)); fi
done < "$res/files.txt"
find "$root" -xdev \( -path "$root/home" -o -path "$root/tmp" -o -path "$root/var/cache/apt/archives" \) -prune -o \
  -iname '*calvora*' -print > "$res/left-after-purge.txt"
while read -r f; do fail "left after purge: ${f#"$root"}"; left=$((left + 1)); done < "$res/left-after-purge.txt"
[ "$left" -eq 0 ] && pass "purge left none of the package's $(wc -l < "$res/files.txt") paths and no file named calvora"
note "the driver's own files stay in ~/.local/share/calvora ($(find "$root$data" -type f | wc -l) files), as Debian leaves home folders alone"

echo "== .tar.gz: unpacked into the driver's home, run from there (dependencies left by the .deb)"
mkdir -p "$home/portable" && tar -xzf "$res/calvora.tar.gz" -C "$home/portable" && chown -R "$uid:$gid" "$home/portable"
app="$(cd "$home/portable" && ls -d calvora-*/lib/calvora)"
app="/home/driver/portable/$app"
"${as_driver[@]}" "$app/calvora_tracker" > "$res/tracker-portable.log" 2>&1 & pids+=($!)
if shown 30 "^Calvora Tracker v"; then pass "tracker window shown"; else
  fail "no tracker window (portable): $(tail -5 "$res/tracker-portable.log")"; fi
"${as_driver[@]}" env "${phone_env[@]}" "$app/cabphone" > "$res/cabphone-portable.out" 2>&1 & pids+=($!)
if shown 40 "^Calvora Phone$"; then pass "phone window shown"; else
  fail "no phone window (portable): $(tail -5 "$res/cabphone-portable.out")"; fi
if wait_for 20 test -e "$root$app/phone_identity.json"; then pass "portable install keeps its files beside the programs"; else
  fail "no phone_identity.json in $app"; fi
stop_programs

if [ "$failures" -eq 0 ]; then echo "== package test passed"; else echo "== package test: $failures failure(s)"; fi
[ "$failures" -eq 0 ]
