#!/usr/bin/env bash
# Installs what building and running need, builds the libraries, the demo host and the tools
# (qvzm and the test peers), and runs the demo host with the arguments given (--help lists its
# steps). The build goes to $QV_BUILD_DIR (default build/demo); CMAKE_BUILD_PARALLEL_LEVEL sets
# the number of build jobs.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/install-deps.sh"
build=${QV_BUILD_DIR:-$top/build/demo}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF >/dev/null
cmake --build "$build"
exec "$build/demo/qvdemo" "$@"
