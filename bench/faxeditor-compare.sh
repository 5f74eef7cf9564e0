#!/bin/bash
# Fax editor operations on a 1728 x 2200 page against netpbm and ImageMagick on the same page:
# rotate 90 (pamflip -cw, convert -rotate 90), black and white from 256 greys (pamthreshold,
# convert -monochrome), resize to 50 % (pamscale 0.5, convert -resize 50%) and a zoom-50 view
# (pamscale -nomix 0.5, convert -sample 50%). Ours is timed in process; each peer's best of 11 runs
# minus its best on a 1x1 image (process start and file reading). Prints ms and ours/best ratio.
# Usage: bench/faxeditor-compare.sh [build-dir]   (a build with -DQV_BENCH=ON)
set -euo pipefail
build=${1:-build/release}
qv=$build/bench/bench_FaxEditorOps
[ -x "$qv" ] || { echo "missing $qv (configure with -DQV_BENCH=ON)" >&2; exit 1; }
# ImageMagick by its full path (another convert may come first on PATH).
im=${IM_CONVERT:-/usr/bin/convert}
[ -x "$im" ] || { echo "missing $im (imagemagick)" >&2; exit 1; }
for tool in pamflip pamthreshold pamscale bc; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$qv" --qv-write-pages "$work"

# best wall time in ms of 11 runs of a shell command
best() {
  local b=
  for _ in 1 2 3 4 5 6 7 8 9 10 11; do
    local s e
    s=$(date +%s%N); sh -c "$1" >/dev/null 2>&1; e=$(date +%s%N)
    local t=$(( e - s ))
    if [ -z "$b" ] || [ $t -lt $b ]; then b=$t; fi
  done
  echo "scale=3; $b / 1000000" | bc
}
# a peer's time on the page less its time on a 1x1 image (never below 0.001 ms)
peer() {
  local full one
  full=$(best "${1//@/$work/$2}")
  one=$(best "${1//@/$work/$3}")
  echo "scale=3; x = $full - $one; if (x < 0.001) x = 0.001; x" | bc
}

declare -A ours
while read -r op ms; do ours[$op]=$ms; done < <("$qv" --qv-time)

printf '%-9s %10s %-34s %10s %8s\n' op "ours ms" "peer" "peer ms" ratio
row() {  # op, peer label, command (@ = the input), input, 1x1 input
  local t; t=$(peer "$3" "$4" "$5")
  printf '%-9s %10s %-34s %10s %8s\n' "$1" "${ours[$1]}" "$2" "$t" "$(echo "scale=2; $t / ${ours[$1]}" | bc)"
}
row rotate90 "pamflip -cw" "pamflip -cw @ > /dev/null" page.pbm one.pbm
row rotate90 "convert -rotate 90" "$im @ -rotate 90 pbm:- > /dev/null" page.pbm one.pbm
row bw "pamthreshold" "pamthreshold @ > /dev/null" page.pgm one.pgm
row bw "convert -monochrome" "$im @ -monochrome pbm:- > /dev/null" page.pgm one.pgm
row resize50 "pamscale 0.5" "pamscale 0.5 @ > /dev/null" page.pbm one.pbm
row resize50 "convert -resize 50%" "$im @ -resize 50% pbm:- > /dev/null" page.pbm one.pbm
row zoom50 "pamscale -nomix 0.5" "pamscale -nomix 0.5 @ > /dev/null" page.pbm one.pbm
row zoom50 "convert -sample 50%" "$im @ -sample 50% pbm:- > /dev/null" page.pbm one.pbm
echo "ratio = peer time / our time (goal: at least 2 against the best peer of each operation)"
