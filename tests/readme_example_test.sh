#!/usr/bin/env bash
# The library example in README.md compiles against the library as built and
# prints that its round trip worked, so the README cannot drift from the
# interface.
#
# Usage: readme_example_test.sh README CXX INCLUDE_DIR LIBRARY [FLAGS]
set -euo pipefail
readme=$1 cxx=$2 include=$3 library=$4 flags=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk_readme_XXXXXX")
trap 'rm -rf "$work"' EXIT

awk '/^```c\+\+$/ { on = 1; next } on && /^```$/ { exit } on' "$readme" > "$work/example.cpp"
grep -q 'compressBuffer' "$work/example.cpp" || { echo "no library example in $readme"; exit 1; }
# shellcheck disable=SC2086
"$cxx" -std=c++17 $flags -I"$include" "$work/example.cpp" "$library" \
  -Wl,-rpath,"$(dirname "$library")" -o "$work/example"
out=$("$work/example")
echo "$out"
[[ "$out" =~ ^[0-9]+\ -\>\ [0-9]+\ bytes,\ ok$ ]]
