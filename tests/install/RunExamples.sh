#!/usr/bin/env bash
# Runs the examples built against an installed package, the way their comments say:
#   RunExamples.sh EXAMPLES_BIN PKG_CONFIG_BIN FAXMODEMD WORK
# tiff_bmp (both builds) draws a page and converts it; zmodem_transfer sends a file over a
# pseudo-terminal pair joined by socat; fax_between_lines faxes tiff_bmp's page between the
# two modems of faxmodemd --pair. A missing socat skips that example, or fails it under CI=true.
set -euo pipefail
bin=$1 pcbin=$2 faxmodemd=$3 work=$4
mkdir -p "$work"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

echo "-- tiff_bmp"
mkdir -p "$work/tiff" "$work/tiff-pc"
"$bin/tiff_bmp" "$work/tiff"
"$pcbin/tiff_bmp" "$work/tiff-pc" "$work/tiff/back.tif"

echo "-- zmodem_transfer"
if command -v socat >/dev/null; then
  socat pty,raw,echo=0,link="$work/com1" pty,raw,echo=0,link="$work/com2" &
  pids+=($!)
  for _ in $(seq 100); do [[ -e "$work/com1" && -e "$work/com2" ]] && break; sleep 0.05; done
  head -c 200000 /dev/urandom >"$work/payload.bin"
  mkdir -p "$work/inbox"
  QVTEL_COM1="$work/com1" QVTEL_COM2="$work/com2" "$bin/zmodem_transfer" "$work/payload.bin" "$work/inbox"
  cmp "$work/payload.bin" "$work/inbox/payload.bin"
elif [[ "${CI:-}" == true ]]; then
  echo "socat is missing" >&2
  exit 1
else
  echo "skipped: socat is not installed"
fi

echo "-- fax_between_lines"
"$faxmodemd" --pair --once --max-seconds 200 >"$work/modems.txt" 2>"$work/modems.log" &
pids+=($!)
for _ in $(seq 200); do grep -q '^ready' "$work/modems.txt" && break; sleep 0.05; done
modems=$(awk '$1 == "modem" { printf "%s%s", sep, $3; sep = ":" }' "$work/modems.txt")
mkdir -p "$work/config"  # a registry of its own: no modems but the pair
QVTEL_CONFIG_DIR="$work/config" QVTEL_MODEMS="$modems" \
  "$bin/fax_between_lines" "$work/tiff/page.tif" "$work/received.tif"
