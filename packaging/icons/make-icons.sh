#!/usr/bin/env bash
# Draws the Calvora icon (a speedometer dial on the tracker's dark card) with ImageMagick and
# writes the PNG sizes and app_icon.ico beside this script. The outputs are committed; run this
# again only to change the drawing.
set -euo pipefail
cd "$(dirname "$0")"
convert=/usr/bin/convert   # ImageMagick itself, not a wrapper earlier on PATH
[ -x "$convert" ] || convert=convert

# A filled wedge of the dial: centre, then points on a circle of radius $3 from angle $1 to $2
# (degrees, clockwise from the right, as on screen).
wedge() {
  awk -v a="$1" -v b="$2" -v r="$3" 'BEGIN {
    pi = atan2(0, -1); printf "polygon 128,136";
    for (t = a; t <= b + 0.001; t += 2.5) printf " %.1f,%.1f", 128 + r * cos(t * pi / 180), 136 + r * sin(t * pi / 180);
  }'
}

"$convert" -size 256x256 xc:none \
  -fill '#070b14' -stroke '#1e293b' -strokewidth 6 -draw 'roundrectangle 8,8 247,247 52,52' -stroke none \
  -fill '#1e293b' -draw "$(wedge 135 405 92)" \
  -fill '#ff2a55' -draw "$(wedge 135 320 92)" \
  -fill '#070b14' -draw 'circle 128,136 128,67' \
  -stroke '#38bdf8' -strokewidth 10 -draw 'line 128,136 170,82' -stroke none \
  -fill '#ffffff' -draw 'circle 128,136 128,150' \
  -fill '#ff2a55' -draw 'roundrectangle 96,192 160,206 7,7' \
  -depth 8 calvora-256.png
for s in 16 24 32 48 64 128; do
  "$convert" calvora-256.png -resize "${s}x${s}" "calvora-$s.png"
done
"$convert" calvora-16.png calvora-24.png calvora-32.png calvora-48.png calvora-64.png calvora-128.png \
  calvora-256.png app_icon.ico
