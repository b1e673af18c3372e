#!/usr/bin/env bash
# The shared library exports its public interface and nothing else: every
# symbol in its dynamic symbol table belongs to a name that an installed header
# marks for export (LIBVESK_API in libvesk.h, a vesk_ function in vesk.h), and
# every such name is exported.
#
# Usage: exports_test.sh LIBRARY INCLUDE_DIR
set -euo pipefail
lib=$1 include=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v nm > /dev/null || { echo "nm not found"; exit 77; }

# The public names: classes and functions marked LIBVESK_API, C functions.
cxx_names=$( (sed -n 's/.*class LIBVESK_API \([A-Za-z0-9_]*\).*/\1/p' "$include/libvesk/libvesk.h"
              grep -v '^ *#\|class LIBVESK_API' "$include/libvesk/libvesk.h" |
                sed -n 's/.*LIBVESK_API .*[^A-Za-z0-9_]\([A-Za-z0-9_]*\)(.*/\1/p') | sort -u)
c_names=$(grep -o 'vesk_[a-z0-9_]* *(' "$include/libvesk/vesk.h" | tr -d ' (' | sort -u)
[ -n "$cxx_names" ] && [ -n "$c_names" ] || fail "no public names found in $include"

symbols=$(nm -D --defined-only -C "$lib" | sed 's/^[0-9a-f]* [A-Za-z] //')
[ -n "$symbols" ] || fail "nm found no symbols in $lib"
bad="" seen=""
while IFS= read -r s; do
  name=${s#typeinfo name for }
  name=${name#typeinfo for }
  name=${name#vtable for }
  case $name in
    libvesk::*)
      first=${name#libvesk::}
      first=${first%%[:(\[]*}
      grep -qx "$first" <<< "$cxx_names" || bad="$bad"$'\n'"  $s"
      seen="$seen $first" ;;
    vesk_*)
      grep -qx "$name" <<< "$c_names" || bad="$bad"$'\n'"  $s"
      seen="$seen $name" ;;
    *) bad="$bad"$'\n'"  $s" ;;
  esac
done <<< "$symbols"
[ -z "$bad" ] || fail "exported but not public:$bad"
missing=""
for n in $cxx_names $c_names; do
  [[ " $seen " == *" $n "* ]] || missing="$missing $n"
done
[ -z "$missing" ] || fail "public but not exported:$missing"
echo "exports: $(wc -l <<< "$symbols") symbols, all public"
