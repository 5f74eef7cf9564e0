#!/bin/bash
# Archive codec against the LHA tools and gzip on the same 20 MB text and 20 MB binary inputs:
# compression with our codec, lha (-lh5-) and gzip -6; expansion with our codec, lhasa and
# gzip -d. Prints MB/s and compressed size (% of the input) for each, then our time and size
# over each tool's: the compression goal is at most 1.3 times gzip -6's time on text and at
# most 1.0 on binary.
# Usage: bench/lzss-compare.sh [build-dir]   (a build with -DQV_BENCH=ON; best of 3 runs each)
set -euo pipefail
build=${1:-build/release}
qv=$build/bench/bench_Lzss
for tool in lha lhasa gzip; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
[ -x "$qv" ] || { echo "missing $qv (configure with -DQV_BENCH=ON)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$qv" --qv-write-inputs "$work"

# best wall time in seconds of 3 runs of a command
best() {
  local b=
  for _ in 1 2 3; do
    local s e
    s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
    local t=$(( e - s ))
    if [ -z "$b" ] || [ $t -lt $b ]; then b=$t; fi
  done
  echo "scale=4; $b / 1000000000" | bc
}
mbs() { echo "scale=1; $1 / 1048576 / $2" | bc; }
pct() { echo "scale=2; 100 * $1 / $2" | bc; }
div() { echo "scale=2; $1 / $2" | bc; }

printf '%-7s %-22s %10s %9s\n' input tool "MB/s" "size %"
for kind in text binary; do
  in=$work/$kind
  n=$(stat -c %s "$in")
  cd "$work"
  t_qc=$(best "$OLDPWD/$qv" --qv-compress "$in" "$in.qv")
  t_qx=$(best "$OLDPWD/$qv" --qv-expand "$in.qv" "$in.out")
  cmp -s "$in" "$in.out" || { echo "our round trip differs on $kind" >&2; exit 1; }
  t_lc=$(best sh -c "rm -f '$kind.lzh'; lha ao5q '$kind.lzh' '$kind'")
  t_lx=$(best lhasa tq "$kind.lzh")
  t_gc=$(best sh -c "gzip -6 -c '$in' > '$in.gz'")
  t_gx=$(best sh -c "gzip -dc '$in.gz' > /dev/null")
  cd "$OLDPWD"
  s_q=$(stat -c %s "$in.qv"); s_l=$(stat -c %s "$work/$kind.lzh"); s_g=$(stat -c %s "$in.gz")
  printf '%-7s %-22s %10s %9s\n' $kind "ours compress" "$(mbs $n $t_qc)" "$(pct $s_q $n)"
  printf '%-7s %-22s %10s %9s\n' $kind "lha -lh5- compress" "$(mbs $n $t_lc)" "$(pct $s_l $n)"
  printf '%-7s %-22s %10s %9s\n' $kind "gzip -6 compress" "$(mbs $n $t_gc)" "$(pct $s_g $n)"
  printf '%-7s %-22s %10s\n' $kind "ours expand" "$(mbs $n $t_qx)"
  printf '%-7s %-22s %10s\n' $kind "lhasa expand (test)" "$(mbs $n $t_lx)"
  printf '%-7s %-22s %10s\n' $kind "gzip -d expand" "$(mbs $n $t_gx)"
  # Time ratios: our time over the tool's (below 1 is faster than the tool).
  printf '%-7s time ours/lha compress %s, ours/gzip -6 compress %s, ours/lhasa expand %s, ours/gzip -d expand %s\n' \
    $kind "$(div $t_qc $t_lc)" "$(div $t_qc $t_gc)" "$(div $t_qx $t_lx)" "$(div $t_qx $t_gx)"
  printf '%-7s size ours/lha %s, ours/gzip -6 %s\n' $kind "$(div $s_q $s_l)" "$(div $s_q $s_g)"
done
