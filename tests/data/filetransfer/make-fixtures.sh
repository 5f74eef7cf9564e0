#!/bin/sh
# Makes the LHA fixtures of the codec tests: every input of the shared table that is marked as a
# fixture is archived with the lha tool (jlha-utils, -lh5-). The tool stores inputs it cannot
# shrink as -lh0-; those get no fixture. Needs a built test_filetransfer (default build/dev).
# Usage: tests/data/filetransfer/make-fixtures.sh [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../../build/dev}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QV_LZH_DUMP_INPUTS=$work "$build/tests/test_filetransfer" --gtest_filter=LzhInputs.DumpForFixtureScript >/dev/null
rm -f "$here"/*.lzh
for f in "$work"/*; do
  name=$(basename "$f")
  (cd "$work" && lha ao5q "$name.lzh" "$name" >/dev/null)
  if lhasa v "$work/$name.lzh" | grep -q -- '-lh5-'; then
    cp "$work/$name.lzh" "$here/$name.lzh"
    echo "fixture $name.lzh ($(wc -c <"$here/$name.lzh") bytes)"
  else
    echo "no fixture for $name: stored uncompressed"
  fi
done
