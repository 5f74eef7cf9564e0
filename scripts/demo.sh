#!/usr/bin/env bash
# Installs what is missing, builds the demo host and runs it.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/install-deps.sh"
build=${QV_BUILD_DIR:-$top/build/demo}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target qvdemo
exec "$build/demo/qvdemo" "$@"
