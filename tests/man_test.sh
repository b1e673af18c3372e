#!/usr/bin/env bash
# The manual page renders without a single warning, names the program's
# version, and gives every option that the help text lists an entry of its own.
#
# Usage: man_test.sh MAN_PAGE MVESK
set -euo pipefail
page=$1 mvesk=$2

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warnings:"
  echo "$warnings"
  exit 1
fi

# The tag lines of the entries (the line after each .TP), as rendered text.
tags=$(awk 'tp { print; tp = 0 } /^\.TP/ { tp = 1 }' "$page" | sed 's/\\-/-/g')
help=$("$mvesk" -h 2>&1 || true)
missing=0
for option in $(echo "$help" | sed -n 's/^\(-[-0-9a-z]*\) .*/\1/p'); do
  case "$option" in
    -123) letters="-1 -2 -3" ;;
    --) letters="--" ;;
    *) letters=${option:0:2} ;;
  esac
  for o in $letters; do
    if ! echo "$tags" | grep -q -E -- "^\.B[IR]? (.* )?$o( |\$)"; then
      echo "no entry for $o (help text: $option)"
      missing=1
    fi
  done
done
# The page names the version that the program's help text names.
version=$(echo "$help" | sed -n '1s/^mvesk \([^ ]*\) .*/\1/p')
if ! grep -q "^\.TH MVESK 1 .*\"mvesk $version\"" "$page"; then
  echo "the .TH line does not name mvesk $version"
  missing=1
fi
if [ "$missing" != 0 ] || [ -z "$help" ] || [ -z "$version" ]; then exit 1; fi
echo "manual page: no warnings, every option documented"
