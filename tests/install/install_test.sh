#!/usr/bin/env bash
# Installs libvesk and mvesk into a fresh prefix and uses them as outsiders do:
# checks what was installed, builds a user's program against the library once
# through the CMake package and once through pkg-config, runs each, and runs
# the installed mvesk.
#
# Usage: install_test.sh MODE SOURCE_DIR BUILD_DIR CMAKE CXX BUILD_TYPE [FLAGS]
#   MODE "build":  installs BUILD_DIR as it is (a static or a shared library,
#                  as it was configured).
#   MODE "shared": first configures and builds SOURCE_DIR afresh as a user
#                  would, in Release with -DBUILD_SHARED_LIBS=ON and without
#                  GoogleTest (so this also shows that the program builds with
#                  CMake and a compiler only). BUILD_DIR, BUILD_TYPE and FLAGS
#                  are not used: a sanitizer build of the library takes minutes.
#   FLAGS: extra compiler and linker flags (the sanitizers of the build).
set -euo pipefail
mode=$1 src=$2 build=$3 cmake=$4 cxx=$5 build_type=$6 flags=${7:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk_install_XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$mode" = shared ]; then
  build_type=Release flags=""
  "$cmake" -S "$src" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DVESK_BENCH=OFF \
    > "$work/configure.log" || { cat "$work/configure.log"; fail configure; }
  "$cmake" --build "$work/build" -j4 > "$work/build.log" || { cat "$work/build.log"; fail build; }
  build=$work/build
fi
kind=static
grep -q '^BUILD_SHARED_LIBS:BOOL=\(ON\|TRUE\|1\)$' "$build/CMakeCache.txt" && kind=shared
"$cmake" --install "$build" --prefix "$prefix" > /dev/null

# What was installed: the program, its manual page, the one public header
# (no internal header), the library, the CMake package and the .pc file.
[ -x "$prefix/bin/mvesk" ] || fail "no bin/mvesk"
[ -f "$prefix/share/man/man1/mvesk.1" ] || fail "no share/man/man1/mvesk.1"
headers=$(cd "$prefix/include" && find . -type f | sort)
[ "$headers" = "./libvesk/libvesk.h" ] || fail "installed headers: $headers"
libdir=$(dirname "$(find "$prefix" -name libvesk.pc)")
libdir=$(dirname "$libdir")
[ -f "$libdir/cmake/libvesk/libveskConfig.cmake" ] || fail "no CMake package"
[ -f "$libdir/cmake/libvesk/libveskConfigVersion.cmake" ] || fail "no package version file"
if [ "$kind" = shared ]; then
  soname=$(readelf -d "$libdir/libvesk.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libvesk.so.0.05" ] || fail "soname '$soname'"
  readelf -d "$prefix/bin/mvesk" | grep -q "NEEDED.*\[$soname\]" || fail "mvesk does not use $soname"
  [ ! -e "$libdir/libvesk.a" ] || fail "static library installed in a shared build"
else
  [ -f "$libdir/libvesk.a" ] || fail "no libvesk.a"
fi

expected="libvesk 0.05 (0.5)
level 1: round trip
level 2: round trip
level 3: round trip
damaged archive: checksum mismatch"
# Runs a consumer binary: its output must be the expected lines, and nothing
# may appear on standard error (the library's own error() prints nothing).
check_consumer() {
  local out err
  out=$("$@" 2> "$work/stderr") || fail "$* exited with $?"
  err=$(cat "$work/stderr")
  [ "$out" = "$expected" ] || fail "$* printed: $out"
  [ -z "$err" ] || fail "$* wrote to standard error: $err"
}

# Through the CMake package; a version the package does not satisfy is refused.
consumer=$src/tests/install/consumer
"$cmake" -S "$consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="$flags" \
  > "$work/consumer.log" || { cat "$work/consumer.log"; fail "find_package configure"; }
"$cmake" --build "$work/consumer" > "$work/consumer.log" || { cat "$work/consumer.log"; fail "find_package build"; }
check_consumer "$work/consumer/consumer"
if "$cmake" -S "$consumer" -B "$work/too_new" -DCMAKE_PREFIX_PATH="$prefix" \
     -DCMAKE_CXX_COMPILER="$cxx" -DVESK_WANT=0.06 > /dev/null 2>&1; then
  fail "find_package(libvesk 0.06) accepted version 0.05"
fi
echo "find_package: ok"

# The installed program: a round trip, and a damaged archive reported by the
# program's own error(), which replaces the library's.
echo "some text to compress, some text to compress" > "$work/a"
cp "$work/a" "$work/a.orig"
"$prefix/bin/mvesk" "$work/a"
"$prefix/bin/mvesk" -d "$work/a.vesk"
cmp "$work/a" "$work/a.orig" || fail "mvesk round trip"
"$prefix/bin/mvesk" "$work/a"
size=$(stat -c %s "$work/a.vesk")
byte=$(od -An -tu1 -j $((size - 2)) -N1 "$work/a.vesk")  # the stored SHA-1's last byte
printf "\\$(printf %o $((byte ^ 1)))" | dd of="$work/a.vesk" bs=1 seek=$((size - 2)) conv=notrunc status=none
if "$prefix/bin/mvesk" -c -d "$work/a.vesk" > /dev/null 2> "$work/stderr"; then
  fail "mvesk accepted a damaged archive"
fi
grep -q "^$work/a.vesk: block 1: checksum mismatch$" "$work/stderr" || fail "mvesk printed: $(cat "$work/stderr")"
echo "installed mvesk: ok"

# Through pkg-config, from the installed .pc file alone.
if ! command -v pkg-config > /dev/null; then
  echo "pkg-config not found: the pkg-config half is skipped"
  exit 77
fi
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion libvesk)" = 0.05 ] || fail "pkg-config version"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags "$consumer/consumer.cpp" -o "$work/consumer_pc" \
  $(pkg-config --cflags --libs libvesk)
check_consumer env LD_LIBRARY_PATH="$libdir" "$work/consumer_pc"
echo "pkg-config: ok"
