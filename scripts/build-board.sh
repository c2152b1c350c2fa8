#!/bin/sh
# Builds the board program k47c1, the safe-state tool k47c1-safe and the log writer
# k47c1-log with nothing but a C++ compiler, pkg-config and the board's libmraa: on the
# board itself, or with the board image's SDK (its environment script sets CXX, CXXFLAGS
# and LDFLAGS, which are honoured).
#   build-board.sh [OUT_DIR]    default: build-board/ in the source tree
# Code for 32-bit x86 is built for the board's CPU, an i586 without CMOV, MMX or SSE whose
# LOCK prefix is unsafe, whatever the compiler would choose by itself.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-board}
cxx=${CXX:-g++}
cxxflags=${CXXFLAGS:--O2}
ldflags=${LDFLAGS:-}
pkg_config=${PKG_CONFIG:-pkg-config}

# CXX and the flags are word lists, as an SDK's environment sets them.
# shellcheck disable=SC2086
if ! mraa_cflags=$($pkg_config --cflags mraa) || ! mraa_libs=$($pkg_config --libs mraa); then
    echo "build-board: pkg-config finds no libmraa; install it or set PKG_CONFIG_PATH" >&2
    exit 1
fi

board_flags=
# shellcheck disable=SC2086
if $cxx $cxxflags -dM -E -x c++ - </dev/null | grep -q '^#define __i386__ '; then
    board_flags='-march=i586 -Wa,-momit-lock-prefix=yes'
fi

# Each program's objects in a directory of their own, so that a source removed since the
# last build leaves nothing behind to be linked.
compile_program() {
    program=$1
    shift
    for source in "$@"; do
        [ -f "$source" ] || continue
        name=$(basename "$(dirname "$source")")_$(basename "$source" .cpp)
        echo "  CXX $program: ${source#"$top"/}"
        # shellcheck disable=SC2086
        $cxx -std=c++14 -pedantic -Wall -Wextra $board_flags $cxxflags $mraa_cflags \
            -c "$source" -o "$out/obj/$program/$name.o"
    done
}

# Any further arguments go to the link as they are.
link_program() {
    program=$1
    shift
    echo "  LD  $program"
    # shellcheck disable=SC2086
    $cxx $board_flags $cxxflags $ldflags -o "$out/$program" "$out/obj/$program"/*.o "$@" $mraa_libs
}

rm -rf "$out/obj"
mkdir -p "$out/obj/k47c1" "$out/obj/k47c1-safe" "$out/obj/k47c1-log"
compile_program k47c1 "$top"/src/*.cpp "$top"/board/*.cpp
compile_program k47c1-safe "$top"/safe/*.cpp
compile_program k47c1-log "$top"/log/*.cpp
# The recorder (K47C1_TRACE) in front of the controller's libmraa calls.
link_program k47c1 "$(cat "$top/board/recorder.wrap")"
link_program k47c1-safe
link_program k47c1-log
echo "Built $out/k47c1, $out/k47c1-safe and $out/k47c1-log${board_flags:+ (for the i586: $board_flags)}"
