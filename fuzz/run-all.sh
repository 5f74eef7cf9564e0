#!/usr/bin/env bash
# Runs every libFuzzer program of a QV_FUZZ build (fuzz_<name>) for a while from its committed
# corpus fuzz/corpus/<name>/, several at once. New inputs go to a scratch folder, never into
# the corpus. Fails when any target crashes, leaks, hangs on one input or runs out of memory;
# the input that did it is kept under the build's fuzz-artifacts/ and its log is printed.
# Usage: fuzz/run-all.sh BUILD_DIR [SECONDS (default 30)]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-30}
jobs=${QV_FUZZ_JOBS:-$(nproc)}

shopt -s nullglob
targets=()
for program in "$build"/fuzz/fuzz_*; do
  [[ -x "$program" ]] && targets+=("$(basename "$program")")
done
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no fuzz_* programs in $build/fuzz (configure with CC=clang CXX=clang++ -DQV_FUZZ=ON)" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"

# A smaller quarantine than the default 256 MiB: one fuzzer per core must fit in memory.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:quarantine_size_mb=64
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its scratch corpus first (libFuzzer writes new inputs there), the committed one
# after it (read only). A missing corpus folder is an error: every target must have one.
run_one() {
  local target=$1 name=${1#fuzz_}
  local corpus="$top/fuzz/corpus/$name"
  if [[ ! -d "$corpus" ]]; then
    echo "$target: no corpus folder fuzz/corpus/$name" >"$scratch/$target.log"
    return 1
  fi
  mkdir -p "$scratch/$name"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$scratch/$name" "$corpus" >"$scratch/$target.log" 2>&1
}
export -f run_one
export build top seconds scratch artifacts

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {} && echo ok >"$scratch/{}.ok" || true'

failed=0
for target in "${targets[@]}"; do
  log="$scratch/$target.log"
  if [[ -f "$scratch/$target.ok" ]]; then
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    echo "fuzz: $target ok (${runs} inputs, ${cov:-cov: ?})"
  else
    failed=1
    echo "fuzz: $target FAILED; the last lines of its log:"
    tail -n 60 "$log"
    ls "$artifacts"/"${target#fuzz_}"-* 2>/dev/null | sed 's/^/  input kept: /'
  fi
done
exit $failed
