#!/usr/bin/env bash
# How mvesk compares: compresses and decompresses the same inputs with mvesk
# -1/-2/-3 and other compressors at their strongest common settings, every tool
# single-threaded, interleaved (each round runs every tool once, so that a
# change in the machine's load falls on all of them alike), and reports the
# median of the rounds. Every round trip is checked byte for byte.
#
# Inputs, built from the shared corpus (nothing is downloaded):
#   calgary.tar  the Calgary corpus files in sorted order, as one tar file
#   text.txt     TEXT_MB (default 8) MB of English-like text generated from the
#                corpus's text files (bench/make_text.py)
#
# Usage: bench/compare.sh [--quick] [--rounds N] [--out DIR] [--mvesk PATH]
#   --quick   only mvesk -1/-2/-3 against xz -9, 7-Zip PPMd and bzip3 on
#             calgary.tar, and no picture
#   --rounds  rounds per tool (default 3)
#   --out     where results.tsv, table.md and compare.png go (default
#             build/compare)
#   --mvesk   the program to time (default build/mvesk)
# Environment: CORPUS (default ../shared/corpus beside the repository), TEXT_MB.
#
# Missing compressors and the plotting package are installed from Debian when
# run as root (xz-utils zstd bzip2 bzip3 7zip brotli python3-matplotlib).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

quick=0 rounds=3 out=$repo/build/compare mvesk=$repo/build/mvesk
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --rounds) rounds=$2; shift ;;
    --out) out=$2; shift ;;
    --mvesk) mvesk=$2; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
corpus=${CORPUS:-$repo/../shared/corpus}
text_mb=${TEXT_MB:-8}
[ "$rounds" -ge 1 ] || { echo "--rounds must be at least 1" >&2; exit 2; }
[ -x "$mvesk" ] || { echo "no mvesk at $mvesk (build it first, or give --mvesk)" >&2; exit 1; }
[ -d "$corpus/calgary" ] || { echo "no corpus at $corpus (set CORPUS)" >&2; exit 1; }
mvesk=$(realpath "$mvesk")
python=/usr/bin/python3  # the system's, where python3-matplotlib installs

# --- Tools and packages ---
sevenzip=$(command -v 7zz || command -v 7z || true)
need=()
for pair in xz:xz-utils zstd:zstd bzip2:bzip2 bzip3:bzip3 brotli:brotli; do
  command -v "${pair%%:*}" > /dev/null || need+=("${pair#*:}")
done
[ -n "$sevenzip" ] || need+=(7zip)
if [ "$quick" = 0 ] && ! "$python" -c "import matplotlib" 2> /dev/null; then
  need+=(python3-matplotlib)
fi
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing Debian packages: ${need[*]} (install them, or run as root)" >&2
    exit 1
  fi
  echo "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "${need[@]}" > /dev/null 2>&1 || {
    apt-get update -q > /dev/null
    apt-get install -y -q "${need[@]}" > /dev/null
  }
  sevenzip=$(command -v 7zz || command -v 7z)
fi

if [ "$quick" = 1 ]; then
  tools=("mvesk -1" "mvesk -2" "mvesk -3" "xz -9" "7z PPMd" "bzip3")
else
  tools=("mvesk -1" "mvesk -2" "mvesk -3" "xz -9" "zstd -19" "bzip2 -9" "bzip3" "7z PPMd"
         "brotli -q 11")
fi

# compress TOOL INPUT ARCHIVE / decompress TOOL ARCHIVE OUTPUT, one thread each.
compress() {
  case "$1" in
    "mvesk -"[123]) "$mvesk" "${1#mvesk }" -t1 -c "$2" > "$3" ;;
    "xz -9") xz -9 -T1 -c "$2" > "$3" ;;
    "zstd -19") zstd -19 --single-thread -q -c "$2" > "$3" ;;
    "bzip2 -9") bzip2 -9 -c "$2" > "$3" ;;
    "bzip3") bzip3 -e -j 1 -c "$2" > "$3" ;;
    "7z PPMd") rm -f "$3.7z"; "$sevenzip" a -t7z -m0=PPMd -mmt=1 -bd -bso0 -bsp0 "$3.7z" "$2" && mv "$3.7z" "$3" ;;
    "brotli -q 11") brotli -q 11 -c "$2" > "$3" ;;
  esac
}
decompress() {
  case "$1" in
    "mvesk -"[123]) "$mvesk" -d -t1 -c "$2" > "$3" ;;
    "xz -9") xz -d -T1 -c "$2" > "$3" ;;
    "zstd -19") zstd -d -q -c "$2" > "$3" ;;
    "bzip2 -9") bzip2 -d -c "$2" > "$3" ;;
    "bzip3") bzip3 -d -j 1 -c "$2" > "$3" ;;
    "7z PPMd") "$sevenzip" e -so -bd -bse0 -bsp0 "$2" > "$3" ;;
    "brotli -q 11") brotli -d -c "$2" > "$3" ;;
  esac
}

# Seconds of wall time that the command takes.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  awk -v d=$((end - start)) 'BEGIN { printf "%.4f", d / 1e9 }'
}

# --- Inputs ---
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk_compare_XXXXXX")
trap 'rm -rf "$work"' EXIT
inputs=("$work/calgary.tar")
(cd "$corpus/calgary" && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 \
   --format=ustar -b1 -cf "$work/calgary.tar" $(ls | LC_ALL=C sort))
if [ "$quick" = 0 ]; then
  text_sources=()
  for f in bib book1 book2 news paper1 paper2 progc progl progp trans; do
    text_sources+=("$corpus/calgary/$f")
  done
  for f in alice29.txt asyoulik.txt cp.html fields.c grammar.lsp lcet10.txt plrabn12.txt xargs.1; do
    text_sources+=("$corpus/canterbury/$f")
  done
  "$python" "$here/make_text.py" "$work/text.txt" $((text_mb * 1000000)) "${text_sources[@]}"
  inputs+=("$work/text.txt")
fi

# --- Rounds ---
results=$out/results.tsv
printf "round\tinput\tbytes\ttool\tpacked\tcompress_s\tdecompress_s\n" > "$results"
for ((r = 1; r <= rounds; ++r)); do
  for input in "${inputs[@]}"; do
    bytes=$(stat -c %s "$input")
    for tool in "${tools[@]}"; do
      ct=$(seconds compress "$tool" "$input" "$work/packed")
      dt=$(seconds decompress "$tool" "$work/packed" "$work/restored")
      cmp -s "$input" "$work/restored" || { echo "$tool: round trip of $input failed" >&2; exit 1; }
      packed=$(stat -c %s "$work/packed")
      printf "%d\t%s\t%d\t%s\t%d\t%s\t%s\n" "$r" "$(basename "$input")" "$bytes" "$tool" \
        "$packed" "$ct" "$dt" >> "$results"
      printf "round %d %-12s %-13s %9d bytes  %7.2f s  %7.2f s\n" "$r" "$(basename "$input")" \
        "$tool" "$packed" "$ct" "$dt" >&2
    done
  done
done

plot=()
[ "$quick" = 0 ] && plot=(--plot "$out/compare.png")
{
  echo "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores;" \
    "$rounds rounds, median; every tool single-threaded"
  if command -v dpkg-query > /dev/null; then
    echo "Debian packages: $(dpkg-query -W -f '${Package} ${Version}, ' xz-utils zstd bzip2 bzip3 \
      7zip brotli 2> /dev/null | sed 's/, $//')"
  fi
  echo
  "$python" "$here/compare_report.py" "$results" "${plot[@]}"
} | tee "$out/table.md"
