#!/usr/bin/env bash
# The library examples in README.md, the C++ one and the C one, compile against
# the library as built and print that their round trips worked, so the README
# cannot drift from the interfaces.
#
# Usage: readme_example_test.sh README CXX INCLUDE_DIR LIBRARY FLAGS CC
set -euo pipefail
readme=$1 cxx=$2 include=$3 library=$4 flags=${5:-} cc=${6:-cc}
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk_readme_XXXXXX")
trap 'rm -rf "$work"' EXIT

# The first block fenced as LANG.
extract() { awk -v fence="\`\`\`$1" '$0 == fence { on = 1; next } on && /^```$/ { exit } on' "$readme"; }
extract 'c++' > "$work/example.cpp"
extract 'c' > "$work/example.c"
grep -q 'compressBuffer' "$work/example.cpp" || { echo "no C++ library example in $readme"; exit 1; }
grep -q 'vesk_compress' "$work/example.c" || { echo "no C library example in $readme"; exit 1; }
rpath=-Wl,-rpath,"$(dirname "$library")"
# shellcheck disable=SC2086
"$cxx" -std=c++17 $flags -I"$include" "$work/example.cpp" "$library" "$rpath" -o "$work/example"
# The C example is C99 and includes vesk.h alone; a static library needs the
# C++ runtime named.
# shellcheck disable=SC2086
"$cc" -std=c99 -pedantic-errors $flags -I"$include" "$work/example.c" "$library" "$rpath" \
  -lstdc++ -lm -o "$work/example_c"
for program in "$work/example" "$work/example_c"; do
  out=$("$program")
  echo "$out"
  [[ "$out" =~ ^[0-9]+\ -\>\ [0-9]+\ bytes,\ ok$ ]] || { echo "unexpected output of $program"; exit 1; }
done
