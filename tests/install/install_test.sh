#!/usr/bin/env bash
# Installs libvesk and mvesk into a fresh prefix and uses them as outsiders do:
# checks what was installed, builds a user's program against the library once
# through the CMake package and once through pkg-config, runs each, and runs
# the installed mvesk.
#
# Usage: install_test.sh MODE SOURCE_DIR BUILD_DIR CMAKE CXX BUILD_TYPE FLAGS CC
#   MODE "build":  installs BUILD_DIR as it is (a static or a shared library,
#                  as it was configured).
#   MODE "shared": first configures and builds SOURCE_DIR afresh as a user
#                  would, in Release with -DBUILD_SHARED_LIBS=ON and without
#                  GoogleTest (so this also shows that the program builds with
#                  CMake and a compiler only). BUILD_DIR, BUILD_TYPE and FLAGS
#                  are not used: a sanitizer build of the library takes minutes.
#   MODE "system": configures and builds SOURCE_DIR afresh, shared and with the
#                  Python package (when pybind11 is there), for the system
#                  prefix /usr, installs it into a staging directory (DESTDIR)
#                  and checks it as a distribution's package would be: all of
#                  it below the stage's /usr, Python in the directory of the
#                  distribution's packages, no RUNPATH anywhere; then runs the
#                  staged program, module and a C program through pkg-config.
#   FLAGS: extra compiler and linker flags (the sanitizers of the build).
#   CC: the C compiler, for a C user's program that includes vesk.h alone.
set -euo pipefail
mode=$1 src=$2 build=$3 cmake=$4 cxx=$5 build_type=$6 flags=${7:-} cc=${8:-cc}

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk_install_XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$mode" = system ]; then
  python=""
  for p in /usr/bin/python3 "$(command -v python3 || true)"; do
    if [ -x "$p" ] && "$p" -c "import pybind11" 2> /dev/null; then python=$p; break; fi
  done
  with_python=OFF
  [ -n "$python" ] && with_python=ON
  "$cmake" -S "$src" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_SHARED_LIBS=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DVESK_BENCH=OFF -DVESK_PYTHON=$with_python \
    ${python:+-DPython3_EXECUTABLE="$python"} > "$work/configure.log" \
    || { cat "$work/configure.log"; fail configure; }
  "$cmake" --build "$work/build" -j4 > "$work/build.log" || { cat "$work/build.log"; fail build; }
  stage=$work/stage
  DESTDIR=$stage "$cmake" --install "$work/build" > /dev/null
  [ "$(cd "$stage" && ls)" = usr ] || fail "installed outside /usr: $(cd "$stage" && ls)"
  usr=$stage/usr
  [ -x "$usr/bin/mvesk" ] || fail "no bin/mvesk"
  lib=$(find "$usr" -name 'libvesk.so.*' -type f)
  [ -n "$lib" ] || fail "no libvesk.so"
  libdir=$(dirname "$lib")
  objects="$usr/bin/mvesk $lib"
  if [ $with_python = ON ]; then
    if "$python" -c "import sysconfig, sys; sys.exit('deb_system' not in sysconfig.get_scheme_names())"; then
      site=$usr/lib/python3/dist-packages
    else
      site=$("$python" -c "import sysconfig; print(sysconfig.get_path('platlib', 'posix_prefix', vars={'base': '$usr', 'platbase': '$usr'}))")
    fi
    [ -f "$site/vesk/__init__.py" ] || fail "the package vesk is not in $site: $(find "$usr" -name __init__.py -path '*vesk*')"
    module=$(find "$site/vesk" -name '_vesk*.so')
    [ -n "$module" ] || fail "no extension module in $site/vesk"
    objects="$objects $module"
  fi
  for o in $objects; do
    if readelf -d "$o" | grep -q 'RUNPATH\|RPATH'; then fail "$o has $(readelf -d "$o" | grep 'RUNPATH\|RPATH')"; fi
  done
  # The staged files work once the loader is told where the stage is.
  echo "text to round-trip, text to round-trip" > "$work/a"
  cp "$work/a" "$work/a.orig"
  LD_LIBRARY_PATH=$libdir "$usr/bin/mvesk" "$work/a"
  LD_LIBRARY_PATH=$libdir "$usr/bin/mvesk" -d "$work/a.vesk"
  cmp "$work/a" "$work/a.orig" || fail "staged mvesk round trip"
  if [ $with_python = ON ]; then
    LD_LIBRARY_PATH=$libdir PYTHONPATH=$site "$python" -c "
import vesk
data = b'some data ' * 100
assert vesk.decompress(vesk.compress(data, level=1)) == data
assert vesk.__file__.startswith('$site'), vesk.__file__
" || fail "staged Python package"
  fi
  if command -v pkg-config > /dev/null; then
    # shellcheck disable=SC2046
    "$cc" -std=c99 "$src/tests/c/stream_test.c" -o "$work/c_program" \
      $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs libvesk)
    LD_LIBRARY_PATH=$libdir "$work/c_program" > /dev/null || fail "C program through pkg-config"
  fi
  echo "system install (python $with_python): ok"
  exit 0
fi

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

# What was installed: the program, its manual page, the licence, the two
# public headers (no internal header), the library, the CMake package and the
# .pc file.
[ -x "$prefix/bin/mvesk" ] || fail "no bin/mvesk"
[ -f "$prefix/share/man/man1/mvesk.1" ] || fail "no share/man/man1/mvesk.1"
grep -q "^MIT License" "$prefix/share/doc/mvesk/LICENSE" || fail "no share/doc/mvesk/LICENSE"
headers=$(cd "$prefix/include" && find . -type f | sort)
[ "$headers" = "./libvesk/libvesk.h
./libvesk/vesk.h" ] || fail "installed headers: $headers"
libdir=$(dirname "$(find "$prefix" -name libvesk.pc)")
libdir=$(dirname "$libdir")
[ -f "$libdir/cmake/libvesk/libveskConfig.cmake" ] || fail "no CMake package"
[ -f "$libdir/cmake/libvesk/libveskConfigVersion.cmake" ] || fail "no package version file"
if [ "$kind" = shared ]; then
  soname=$(readelf -d "$libdir/libvesk.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libvesk.so.0.05" ] || fail "soname '$soname'"
  readelf -d "$prefix/bin/mvesk" | grep -q "NEEDED.*\[$soname\]" || fail "mvesk does not use $soname"
  [ ! -e "$libdir/libvesk.a" ] || fail "static library installed in a shared build"
  bash "$src/tests/install/exports_test.sh" "$libdir/libvesk.so" "$prefix/include"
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
# A C program, through the same package: the C interface's own test, built
# as C against the installed headers and library.
"$cmake" -S "$src/tests/install/consumer_c" -B "$work/consumer_c" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_C_FLAGS="$flags" \
  -DVESK_C_SOURCE="$src/tests/c/stream_test.c" > "$work/consumer_c.log" \
  || { cat "$work/consumer_c.log"; fail "find_package configure (C)"; }
"$cmake" --build "$work/consumer_c" > "$work/consumer_c.log" || { cat "$work/consumer_c.log"; fail "find_package build (C)"; }
"$work/consumer_c/consumer_c" > /dev/null || fail "C program through find_package"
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
grep -q "^License: MIT$" "$libdir/pkgconfig/libvesk.pc" || fail "no licence in libvesk.pc"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 $flags "$src/tests/c/stream_test.c" -o "$work/consumer_pc_c" \
  $(pkg-config --cflags --libs libvesk)
env LD_LIBRARY_PATH="$libdir" "$work/consumer_pc_c" > /dev/null || fail "C program through pkg-config"
echo "pkg-config: ok"
