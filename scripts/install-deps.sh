#!/usr/bin/env bash
# Installs the Debian packages that are missing. The names live in scripts/deps/*.txt, one or more
# a line ('#' starts a comment):
#   install-deps.sh        build.txt: what building the package and running the demo host need
#   install-deps.sh --ci   also ci.txt (clang, test and benchmark frameworks) and every
#                          tests-*.txt (the programs the tests and benchmarks run against)
# Idempotent: when everything is installed it says nothing and changes nothing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lists=("$here/deps/build.txt")
case "${1:-}" in
  "") ;;
  --ci)
    shopt -s nullglob
    lists+=("$here/deps/ci.txt" "$here"/deps/tests-*.txt)
    ;;
  *)
    echo "usage: $0 [--ci]" >&2
    exit 2
    ;;
esac

# awk 1 ends every file with a line break: a list without a final one cannot merge two names.
wanted=$(awk 1 "${lists[@]}" | sed -e 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in $wanted; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
else
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
