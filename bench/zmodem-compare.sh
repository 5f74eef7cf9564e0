#!/bin/sh
# ZMODEM throughput through the pty relay at 115200 bit/s (10 bits a byte, 11 520 bytes/s on the
# line), against lrzsz on the same line: for each line (clean; noisy, one byte in 20 000 with a
# flipped bit; dropping, one byte in 50 000 lost) and each seed, the same file goes from our
# sender to rz, from sz to our receiver and from sz to rz, each through a fresh relay with the
# same options and seed, all in one run. Prints KB/s per line and pairing, summed over the seeds,
# and our ratios to lrzsz (goal: at least 0.97 on the damaged lines, 1.0 on the clean one).
#   bench/zmodem-compare.sh [build folder]      (default build/dev; needs sz, rz)
# Settings: RATE (115200), SIZE (bytes, 1048576), SEEDS ("1 2 3"), LINES (clean noisy dropping).
set -eu
BUILD=$(cd "${1:-build/dev}" && pwd)
RELAY=$BUILD/tools/ptyrelay/ptyrelay
QVZM=$BUILD/tools/qvzm/qvzm
RATE=${RATE:-115200}
SIZE=${SIZE:-1048576}
SEEDS=${SEEDS:-1 2 3}
LINES=${LINES:-clean noisy dropping}
for p in "$RELAY" "$QVZM"; do [ -x "$p" ] || { echo "missing $p (build first)"; exit 1; }; done
command -v sz >/dev/null && command -v rz >/dev/null || { echo "sz/rz not installed (lrzsz)"; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
head -c "$SIZE" /dev/urandom > "$WORK/payload.bin"

now() { date +%s.%N; }

noise() {
  case $1 in
    clean) echo "" ;;
    noisy) echo "--flip both:20000" ;;
    dropping) echo "--drop both:50000" ;;
    *) echo "unknown line $1" >&2; exit 2 ;;
  esac
}

# run_pair DIR SEED NOISE RECEIVER SENDER: a fresh relay, RECEIVER on B, SENDER on A; writes the
# seconds the transfer took to DIR/seconds, or "failed" when the file did not arrive identical.
run_pair() {
  dir=$1 seed=$2 options=$3 receiver=$4 sender=$5
  mkdir -p "$dir/in" "$dir/out"
  # A file of its own per sender: the pairings run side by side.
  cp "$WORK/payload.bin" "$dir/out/payload.bin"
  # shellcheck disable=SC2086
  "$RELAY" --rate "$RATE" --seed "$seed" $options > "$dir/relay.out" 2> "$dir/relay.err" &
  relay=$!
  while ! grep -q '^B ' "$dir/relay.out" 2>/dev/null; do sleep 0.05; done
  A=$(sed -n 's/^A //p' "$dir/relay.out")
  B=$(sed -n 's/^B //p' "$dir/relay.out")
  start=$(now)
  (cd "$dir/in" && A=$A B=$B QVZM=$QVZM eval "$receiver") &
  rpid=$!
  (cd "$dir/out" && A=$A B=$B QVZM=$QVZM eval "$sender") 2> "$dir/sender.log" || echo "sender exit $?" >> "$dir/sender.log" 
  # The transfer ends with the sender (after the closing exchange); rz itself lingers on the
  # line for a while after it.
  end=$(now)
  wait $rpid || true
  kill $relay; wait $relay 2>/dev/null || true
  if cmp -s "$WORK/payload.bin" "$dir/in/payload.bin"; then
    echo "$end $start" | awk '{ printf "%.3f\n", $1 - $2 }' > "$dir/seconds"
  else
    echo failed > "$dir/seconds"
    echo "$dir: the file did not arrive identical; sender: $(tail -c 300 "$dir/sender.log")" >&2
  fi
}

RZ='rz -b < "$B" > "$B" 2>/dev/null'
SZ='sz -b payload.bin < "$A" > "$A"'
OURS_SEND='"$QVZM" send "$A" payload.bin'
OURS_RECEIVE='"$QVZM" receive "$B" . 2>/dev/null'

echo "$SIZE bytes through the relay at $RATE bit/s, seeds: $SEEDS"
printf "%-9s %12s %12s %12s %11s %11s\n" line "ours->rz" "sz->ours" "sz->rz" "send ratio" "recv ratio"
for line in $LINES; do
  options=$(noise "$line")
  # Every pairing and seed of one line at once: they share the machine alike.
  for seed in $SEEDS; do
    run_pair "$WORK/$line/$seed/send" "$seed" "$options" "$RZ" "$OURS_SEND" &
    run_pair "$WORK/$line/$seed/receive" "$seed" "$options" "$OURS_RECEIVE" "$SZ" &
    run_pair "$WORK/$line/$seed/lrzsz" "$seed" "$options" "$RZ" "$SZ" &
  done
  wait
  # KB/s over all seeds: total bytes over total seconds; a failed transfer fails the row.
  rate_of() {
    cat "$WORK/$line"/*/"$1"/seconds | awk -v size="$SIZE" '
      $1 == "failed" { bad = 1 } { total += $1; n++ }
      END { if (bad || total == 0) print "failed"; else printf "%.3f\n", n * size / 1024 / total }'
  }
  send=$(rate_of send)
  receive=$(rate_of receive)
  lrzsz=$(rate_of lrzsz)
  awk -v l="$line" -v a="$send" -v b="$receive" -v c="$lrzsz" 'BEGIN {
    ra = (a == "failed" || c == "failed") ? "-" : sprintf("%.3f", a / c)
    rb = (b == "failed" || c == "failed") ? "-" : sprintf("%.3f", b / c)
    printf "%-9s %7s KB/s %7s KB/s %7s KB/s %11s %11s\n", l, a, b, c, ra, rb
  }'
done
