#!/usr/bin/env bash
# Parallel speed-up of the program: compresses and decompresses one large input
# (the corpus files concatenated and repeated up to SIZE_MB, default 64) with
# -t1 and -tN, and prints wall time, speed-up over -t1 and peak memory (maximum
# resident set of the whole process, from getrusage).
#
# The block size is fixed (BLOCK bytes, default an eighth of the input) so that
# every thread count does the same jobs and writes the same archive: the
# speed-up then measures parallelism alone. (With the default block size of
# size/threads, -t1 would code one long block, whose model learns the repeats of
# the corpus and runs faster per byte than eight short blocks do.)
#
# Usage: bench/scaling.sh [mvesk binary] [level] [threads...]
set -euo pipefail
bin=${1:-build/mvesk}
level=${2:-1}
shift $(( $# > 2 ? 2 : $# ))
threads=${*:-"1 2 4 8"}
size_mb=${SIZE_MB:-64}
corpus=${CORPUS:-$(dirname "$0")/../../shared/corpus}
bin=$(realpath "$bin")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/input
: > "$input"
while [ "$(stat -c %s "$input")" -lt $((size_mb * 1000000)) ]; do
  cat "$corpus"/calgary/* "$corpus"/canterbury/* >> "$input"
done
truncate -s $((size_mb * 1000000)) "$input"
bytes=$(stat -c %s "$input")
block=${BLOCK:-$((bytes / 8))}

# Runs a command, prints "seconds maxrss_kb".
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.time()
subprocess.run(sys.argv[1:], check=True)
wall = time.time() - t
print(f"{wall:.2f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
}

printf "input %d bytes, level %d, blocks of %d bytes, %d cores\n" "$bytes" "$level" "$block" "$(nproc)"
printf "%-8s %9s %8s %9s %9s %8s %9s\n" threads "comp s" speedup "MB peak" "dec s" speedup "MB peak"
base_c=""; base_d=""
for t in $threads; do
  rm -f "$work/input.vesk"
  read -r cs cm < <(measure "$bin" -$level -f -k -b"$block" -t"$t" -m100000 "$input")
  mv "$input" "$input.orig"
  read -r ds dm < <(measure "$bin" -d -f -k -t"$t" -m100000 "$input.vesk")
  cmp "$input" "$input.orig"
  if [ -n "${first_archive:-}" ]; then
    cmp "$input.vesk" "$first_archive"  # the archive must not depend on -t
  else
    first_archive=$work/first.vesk
    cp "$input.vesk" "$first_archive"
  fi
  rm "$input.orig"
  base_c=${base_c:-$cs}; base_d=${base_d:-$ds}
  awk -v t="-t$t" -v cs="$cs" -v bc="$base_c" -v cm="$cm" -v ds="$ds" -v bd="$base_d" -v dm="$dm" \
    'BEGIN { printf "%-8s %9.2f %8.2f %9d %9.2f %8.2f %9d\n", t, cs, bc / cs, cm / 1000, ds, bd / ds, dm / 1000 }'
done
