#!/usr/bin/env bash
# The manual page renders without a single warning, and every option that the
# help text lists has an entry of its own in it.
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
if [ "$missing" != 0 ] || [ -z "$help" ]; then exit 1; fi
echo "manual page: no warnings, every option documented"
