#!/usr/bin/env bash
# Speed-up of compression across Dask worker processes: one large input (the
# corpus files concatenated and repeated up to SIZE_MB, default 200) compressed
# with python3 -m vesk.distributed on a cluster started the usual way
# (dask scheduler, dask worker --nworkers N) on this machine, for each N, next
# to mvesk -t8 on the same file with the same block size. Every archive is
# compared with mvesk's, byte for byte.
#
# The block size is fixed (BLOCK bytes, default an eighth of the input) so that
# every run makes the same blocks and the same archive.
#
# Usage: bench/distributed.sh [build dir] [level] [workers...]
#   PYTHON: the interpreter with pybind11 and Dask (default /usr/bin/python3).
set -euo pipefail
build=$(realpath "${1:-build}")
level=${2:-2}
shift $(( $# > 2 ? 2 : $# ))
counts=${*:-"1 2 4 8"}
size_mb=${SIZE_MB:-200}
corpus=${CORPUS:-$(dirname "$0")/../../shared/corpus}
python=${PYTHON:-/usr/bin/python3}
export PYTHONPATH=$build/python${PYTHONPATH:+:$PYTHONPATH}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
input=$work/input
: > "$input"
while [ "$(stat -c %s "$input")" -lt $((size_mb * 1000000)) ]; do
  cat "$corpus"/calgary/* "$corpus"/canterbury/* >> "$input"
done
truncate -s $((size_mb * 1000000)) "$input"
bytes=$(stat -c %s "$input")
block=${BLOCK:-$((bytes / 8))}

seconds() {  # runs a command, prints its wall time
  "$python" -c 'import subprocess, sys, time
t = time.time(); subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(f"{time.time() - t:.2f}")' "$@"
}
ratio() { "$python" -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")' "$1" "$2"; }

printf "input %d bytes, level %d, blocks of %d bytes, %d cores\n" "$bytes" "$level" "$block" "$(nproc)"
(cd "$work" && seconds "$build/mvesk" -$level -k -t8 -m100000 -b"$block" input) > "$work/t"
mvesk_s=$(cat "$work/t")
mv "$work/input.vesk" "$work/mvesk.vesk"

"$python" -m dask scheduler --host 127.0.0.1 --port 0 --no-dashboard \
  --scheduler-file "$work/scheduler.json" > "$work/scheduler.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/scheduler.json" ] && break; sleep 0.1; done
address=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["address"])' \
  "$work/scheduler.json")

printf "%-12s %9s %8s\n" run "seconds" speedup
base=""
for n in $counts; do
  "$python" -m dask worker "$address" --nworkers "$n" --nthreads 1 --no-dashboard \
    --memory-limit 0 > "$work/workers.log" 2>&1 &
  worker=$!
  pids+=($worker)
  "$python" -c 'import sys; from dask.distributed import Client
with Client(sys.argv[1]) as c: c.wait_for_workers(int(sys.argv[2]), timeout=120)' "$address" "$n"
  rm -f "$work/input.vesk"
  s=$(cd "$work" && seconds "$python" -m vesk.distributed --scheduler "$address" -$level \
        -b "$block" input)
  cmp "$work/input.vesk" "$work/mvesk.vesk"  # byte for byte the program's archive
  [ -n "$base" ] || base=$s
  printf "%-12s %9.1f %8s\n" "$n workers" "$s" "$(ratio "$base" "$s")"
  kill "$worker"
  wait "$worker" 2>/dev/null || true
done
printf "%-12s %9.1f %8s\n" "mvesk -t8" "$mvesk_s" "$(ratio "$base" "$mvesk_s")"
