#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice over:
#  1. clang with AddressSanitizer and UndefinedBehaviorSanitizer (no recovery from undefined
#     behaviour), every source also carrying libFuzzer's coverage (QV_FUZZ): all tests, then
#     every fuzz target for QV_FUZZ_SECONDS (default 30) from its corpus, in parallel;
#  2. g++, the compiler a plain configure picks here, without sanitizers: the tree must keep
#     building with it, and its code must pass the same tests (QV_CI_GCC=OFF skips this).
# Among the tests, install_host_program installs the build into a temporary prefix and builds and
# runs the examples against it. The clang build goes to $QV_BUILD_DIR (default build/ci), the g++
# build beside it; CMAKE_BUILD_PARALLEL_LEVEL sets the jobs of builds, tests and fuzzers (default:
# the number of processors).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/install-deps.sh" --ci
build=${QV_BUILD_DIR:-$top/build/ci}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

step() { echo "== $* ($(date -u +%H:%M:%S))"; }

# A test that fails is run once more before it counts as failed: the simulated lines carry their
# data over pseudo-terminals, whose kernel hand-over can lag on a loaded machine while a test's
# fake clock runs on. A test that fails twice fails the run.
retry=(--repeat until-pass:2)

step "clang build with sanitizers and fuzz coverage"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQV_SANITIZE=ON -DQV_FUZZ=ON -DQV_BENCH="${QV_BENCH:-ON}" -DQV_TESTS=ON >/dev/null
cmake --build "$build"
step "clang tests"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${retry[@]}"
step "fuzzing, ${QV_FUZZ_SECONDS:-30} s a target"
QV_FUZZ_JOBS=${QV_FUZZ_JOBS:-$jobs} "$top/fuzz/run-all.sh" "$build" "${QV_FUZZ_SECONDS:-30}"

if [[ "${QV_CI_GCC:-ON}" != OFF ]]; then
  step "g++ build"
  CC=gcc CXX=g++ cmake -S "$top" -B "$build-gcc" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQV_SANITIZE=OFF -DQV_BENCH=OFF -DQV_TESTS=ON >/dev/null
  cmake --build "$build-gcc"
  step "g++ tests"
  ctest --test-dir "$build-gcc" --output-on-failure -j "$jobs" --timeout 600 "${retry[@]}"
fi
step "done"
