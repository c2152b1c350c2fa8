#!/bin/sh
# Builds the board program k47c1 and the safe-state tool k47c1-safe with nothing but a C++
# compiler, pkg-config and the board's libmraa: on the board itself, or with the board
# image's SDK (its environment script sets CXX, CXXFLAGS and LDFLAGS, which are honoured).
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

link_program() {
    program=$1
    echo "  LD  $program"
    # shellcheck disable=SC2086
    $cxx $board_flags $cxxflags $ldflags -o "$out/$program" "$out/obj/$program"/*.o $mraa_libs
}

rm -rf "$out/obj"
mkdir -p "$out/obj/k47c1" "$out/obj/k47c1-safe"
compile_program k47c1 "$top"/src/*.cpp "$top"/board/*.cpp
compile_program k47c1-safe "$top"/safe/*.cpp
link_program k47c1
link_program k47c1-safe
echo "Built $out/k47c1 and $out/k47c1-safe${board_flags:+ (for the i586: $board_flags)}"

# k47c1-mqtt, where the board has libmosquitto and the tree has the JSON headers of the board
# bundle (third_party/include). A compiler that cannot link libmosquitto (the host's,
# asked for 32-bit code) leaves it out.
json_include=$top/third_party/include
# shellcheck disable=SC2086
if [ -f "$top/mqtt/k47c1-mqtt.cpp" ] && [ -f "$json_include/nlohmann/json.hpp" ] &&
    mosquitto_cflags=$($pkg_config --cflags libmosquitto 2>/dev/null) &&
    mosquitto_libs=$($pkg_config --libs libmosquitto 2>/dev/null) &&
    printf '#include <mosquitto.h>\nint main() { return mosquitto_lib_init(); }\n' |
    $cxx $board_flags $cxxflags $mosquitto_cflags $ldflags -x c++ - \
        -o "$out/obj/mosquitto-probe" $mosquitto_libs >/dev/null 2>&1; then
    mkdir -p "$out/obj/k47c1-mqtt"
    for source in "$top"/mqtt/*.cpp "$top"/lib/command_source/*.cpp "$top"/lib/command_queue/*.cpp \
        "$top"/lib/command_json/*.cpp "$top"/lib/vehicle_files/*.cpp "$top"/lib/secret_file/*.cpp; do
        [ -f "$source" ] || continue
        name=$(basename "$(dirname "$source")")_$(basename "$source" .cpp)
        echo "  CXX k47c1-mqtt: ${source#"$top"/}"
        $cxx -std=c++14 -pedantic -Wall -Wextra -pthread $board_flags $cxxflags $mraa_cflags \
            $mosquitto_cflags -I"$top/src" -I"$top/lib/command_source" -I"$top/lib/command_queue" \
            -I"$top/lib/command_json" -I"$top/lib/vehicle_files" -I"$top/lib/secret_file" \
            -isystem "$json_include" -c "$source" -o "$out/obj/k47c1-mqtt/$name.o"
    done
    echo "  LD  k47c1-mqtt"
    $cxx -pthread $board_flags $cxxflags $ldflags -o "$out/k47c1-mqtt" "$out/obj/k47c1-mqtt"/*.o \
        $mosquitto_libs
    echo "Built $out/k47c1-mqtt"
else
    echo "Not built: k47c1-mqtt, which needs libmosquitto (pkg-config libmosquitto) and" \
        "third_party/include/nlohmann/json.hpp (the board bundle's)"
fi
