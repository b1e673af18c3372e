#!/usr/bin/env bash
# Many inputs in one run: compresses and decompresses COUNT (default 8) equal
# files of SIZE_KB kilobytes each (default 4000 at level 1, 2000 at level 2,
# 500 at level 3), each one block (-b0), with -t1 and with -tCOUNT, and prints
# wall time, speed-up and the peak resident memory of the whole process. Each
# file is a different stretch of the corpus files concatenated, so the jobs
# do the same amount of work without sharing their data.
#
# Usage: bench/equal_inputs.sh [mvesk binary] [level]
set -euo pipefail
bin=$(realpath "${1:-build/mvesk}")
level=${2:-1}
count=${COUNT:-8}
case $level in 1) kb=4000 ;; 2) kb=2000 ;; *) kb=500 ;; esac
kb=${SIZE_KB:-$kb}
corpus=${CORPUS:-$(dirname "$0")/../../shared/corpus}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
all=$work/all
: > "$all"
while [ "$(stat -c %s "$all")" -lt $((count * kb * 1000)) ]; do
  cat "$corpus"/calgary/* "$corpus"/canterbury/* >> "$all"
done
files=()
for ((i = 0; i < count; i++)); do
  dd if="$all" of="$work/in$i" bs=1000 skip=$((i * kb)) count="$kb" status=none
  files+=("in$i")
done

# Runs a command in the work directory, prints "seconds maxrss_kb".
measure() {
  (cd "$work" && python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.time()
subprocess.run(sys.argv[1:], check=True)
wall = time.time() - t
print(f"{wall:.2f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
  )
}

printf "%d inputs of %d kB, level %d, %d cores\n" "$count" "$kb" "$level" "$(nproc)"
printf "%-8s %9s %9s %9s %9s\n" threads "comp s" "MB peak" "dec s" "MB peak"
for t in 1 "$count"; do
  read -r cs cm < <(measure "$bin" -$level -f -k -b0 -t"$t" -m100000 "${files[@]}")
  for f in "${files[@]}"; do mv "$work/$f" "$work/$f.orig"; done
  read -r ds dm < <(measure "$bin" -d -f -k -t"$t" -m100000 "${files[@]/%/.vesk}")
  for f in "${files[@]}"; do
    cmp "$work/$f" "$work/$f.orig"
    rm "$work/$f.vesk" "$work/$f.orig"
  done
  awk -v t="-t$t" -v cs="$cs" -v cm="$cm" -v ds="$ds" -v dm="$dm" \
    'BEGIN { printf "%-8s %9.2f %9d %9.2f %9d\n", t, cs, cm / 1000, ds, dm / 1000 }'
done
