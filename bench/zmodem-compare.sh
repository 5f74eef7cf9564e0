#!/bin/sh
# ZMODEM throughput through the pty relay at 115200 bit/s (10 bits a byte, 11 520 bytes/s on the
# line): the same 1 MB file from our sender to rz, from sz to our receiver, and from sz to rz, in
# one run. Prints KB/s for each and our ratio to lrzsz in each direction (goal: at least 0.97).
#   bench/zmodem-compare.sh [build folder]      (default build/dev; needs sz, rz)
set -eu
BUILD=$(cd "${1:-build/dev}" && pwd)
RELAY=$BUILD/tools/ptyrelay/ptyrelay
QVZM=$BUILD/tools/qvzm/qvzm
RATE=${RATE:-115200}
for p in "$RELAY" "$QVZM"; do [ -x "$p" ] || { echo "missing $p (build first)"; exit 1; }; done
command -v sz >/dev/null && command -v rz >/dev/null || { echo "sz/rz not installed (lrzsz)"; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
head -c 1048576 /dev/urandom > "$WORK/payload.bin"

now() { date +%s.%N; }

# run_pair NAME: starts a fresh relay, then RECEIVER on B and SENDER on A; prints KB/s.
run_pair() {
  name=$1 receiver=$2 sender=$3
  rm -rf "$WORK/in" "$WORK/relay.out" && mkdir -p "$WORK/in"
  "$RELAY" --rate "$RATE" > "$WORK/relay.out" 2> "$WORK/relay.err" &
  relay=$!
  while ! grep -q '^B ' "$WORK/relay.out" 2>/dev/null; do sleep 0.05; done
  A=$(sed -n 's/^A //p' "$WORK/relay.out")
  B=$(sed -n 's/^B //p' "$WORK/relay.out")
  start=$(now)
  (cd "$WORK/in" && eval "$receiver") &
  rpid=$!
  (cd "$WORK" && eval "$sender")
  wait $rpid || true
  end=$(now)
  kill $relay; wait $relay 2>/dev/null || true
  cmp -s "$WORK/payload.bin" "$WORK/in/payload.bin" || { echo "$name: received file differs" >&2; exit 1; }
  echo "$end $start" | awk -v n="$name" '{ s = $1 - $2; printf "%-14s %8.2f s %9.2f KB/s\n", n, s, 1024 / s }' >&2
  echo "$end $start" | awk '{ printf "%.4f\n", 1024 / ($1 - $2) }'
}

echo "1 MB through the relay at $RATE bit/s" >&2
ours_to_rz=$(run_pair "ours -> rz" 'rz -b < "$B" > "$B" 2>/dev/null' '"$QVZM" send "$A" payload.bin')
sz_to_ours=$(run_pair "sz -> ours" '"$QVZM" receive "$B" .' 'sz -b payload.bin < "$A" > "$A" 2>/dev/null')
sz_to_rz=$(run_pair "sz -> rz" 'rz -b < "$B" > "$B" 2>/dev/null' 'sz -b payload.bin < "$A" > "$A" 2>/dev/null')
awk -v a="$ours_to_rz" -v b="$sz_to_ours" -v c="$sz_to_rz" 'BEGIN {
  printf "send ratio    (ours -> rz / sz -> rz):   %.3f\n", a / c
  printf "receive ratio (sz -> ours / sz -> rz):   %.3f\n", b / c
}'
