#!/bin/sh
# Builds the board's programs with nothing but a C++ compiler, pkg-config and the board's
# libmraa: on the board itself, or with the board image's SDK (its environment script sets
# CXX, CXXFLAGS and LDFLAGS, which are honoured).
#   build-board.sh [OUT_DIR]    default: build-board/ in the source tree
# The controller k47c1, the safe-state tool k47c1-safe, the log writer k47c1-log and the
# command source k47c1-send build from any copy of the tree; the web remote k47c1-remote
# also needs nlohmann-json's headers (third_party/) and the page source that
# scripts/pack-board.sh puts in the board bundle, and the MQTT bridge k47c1-mqtt the
# bundle's JSON headers and the board's libmosquitto.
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

# The programs, one row each: the sources (globs under the top of the tree), the compiler
# flags and the libraries of its own, and what it needs beyond this tree.
programs="k47c1 k47c1-safe k47c1-log k47c1-send k47c1-remote k47c1-mqtt"

program_sources() {
    case $1 in
    k47c1) echo "src/*.cpp board/*.cpp lib/command_source/controller_stop.cpp" ;;
    k47c1-safe) echo "safe/*.cpp" ;;
    k47c1-log) echo "log/*.cpp" ;;
    k47c1-send) echo "send/*.cpp lib/command_source/*.cpp" ;;
    k47c1-remote)
        echo "remote/*.cpp lib/command_source/*.cpp lib/board_trace/*.cpp lib/vehicle_path/*.cpp" \
            "lib/run_replay/*.cpp lib/command_queue/*.cpp lib/command_json/*.cpp" \
            "lib/vehicle_files/*.cpp lib/secret_file/*.cpp"
        ;;
    k47c1-mqtt)
        echo "mqtt/*.cpp lib/command_source/*.cpp lib/command_queue/*.cpp lib/command_json/*.cpp" \
            "lib/vehicle_files/*.cpp lib/secret_file/*.cpp"
        ;;
    esac
}

program_flags() {
    case $1 in
    k47c1-remote) echo "-pthread" ;;
    k47c1-mqtt) echo "-pthread $($pkg_config --cflags libmosquitto)" ;;
    esac
}

program_libs() {
    case $1 in
    k47c1 | k47c1-safe) echo "$mraa_libs" ;;
    k47c1-remote) echo "-pthread" ;;
    k47c1-mqtt) echo "$($pkg_config --libs libmosquitto) -pthread" ;;
    esac
}

# Prints what is missing for the program, if anything.
program_missing() {
    case $1 in
    k47c1-remote)
        for needed in third_party/include/nlohmann/json.hpp remote/page_files.cpp; do
            [ -f "$top/$needed" ] || echo "$needed"
        done
        ;;
    k47c1-mqtt)
        # An older bundle may come without the bridge.
        [ -f "$top/mqtt/k47c1-mqtt.cpp" ] || echo "mqtt/k47c1-mqtt.cpp"
        [ -f "$top/third_party/include/nlohmann/json.hpp" ] ||
            echo "third_party/include/nlohmann/json.hpp"
        # A libmosquitto that this compiler links: pkg-config may name another
        # architecture's (the host's, for 32-bit code).
        # shellcheck disable=SC2086,SC2046
        if ! $pkg_config --exists libmosquitto; then
            echo "libmosquitto (pkg-config libmosquitto finds none)"
        elif ! printf '#include <mosquitto.h>\nint main() { return mosquitto_lib_init(); }\n' |
            $cxx $board_flags $cxxflags $($pkg_config --cflags libmosquitto) $ldflags -x c++ - \
                -o "$out/obj/mosquitto-probe" $($pkg_config --libs libmosquitto) >/dev/null 2>&1; then
            echo "libmosquitto (none that $cxx links for this code)"
        fi
        ;;
    esac
}

# What makes what is missing, for the message.
program_missing_note() {
    case $1 in
    k47c1-mqtt)
        echo "(scripts/pack-board.sh makes the board bundle, which has the headers;" \
            "libmosquitto comes with the board's image)"
        ;;
    *) echo "(scripts/pack-board.sh makes the board bundle, which has them)" ;;
    esac
}

# The headers of the tree's libraries, and those that the bundle brings (as system headers:
# their own warnings are theirs).
includes="-I$top/src -I$top/lib/command_source -I$top/lib/board_trace -I$top/lib/vehicle_path"
includes="$includes -I$top/lib/run_replay -I$top/lib/command_queue -I$top/lib/command_json"
includes="$includes -I$top/lib/vehicle_files -I$top/lib/secret_file -I$top/lib/program_info"
includes="$includes -I$top/remote"
[ ! -d "$top/third_party/include" ] || includes="$includes -isystem $top/third_party/include"

# Each program's objects in a directory of their own, so that a source removed since the
# last build leaves nothing behind to be linked.
compile_program() {
    program=$1
    for pattern in $(program_sources "$program"); do
        for source in "$top"/$pattern; do
            [ -f "$source" ] || continue
            name=$(basename "$(dirname "$source")")_$(basename "$source" .cpp)
            echo "  CXX $program: ${source#"$top"/}"
            # shellcheck disable=SC2086,SC2046
            $cxx -std=c++14 -pedantic -Wall -Wextra $board_flags $cxxflags $mraa_cflags \
                $includes $(program_flags "$program") -c "$source" -o "$out/obj/$program/$name.o"
        done
    done
}

# Any further arguments go to the link as they are.
link_program() {
    program=$1
    shift
    echo "  LD  $program"
    # shellcheck disable=SC2086,SC2046
    $cxx $board_flags $cxxflags $ldflags -o "$out/$program" "$out/obj/$program"/*.o "$@" \
        $(program_libs "$program")
}

# The one version of every program, as they answer --version.
version=$(sed -n 's/^constexpr const char version\[\] = "\(.*\)";$/\1/p' \
    "$top/lib/program_info/program_info.h")
echo "Building K47C1 $version"
rm -rf "$out/obj"
mkdir -p "$out/obj"
built=
for program in $programs; do
    missing=$(program_missing "$program" | tr '\n' ' ')
    if [ -n "$missing" ]; then
        echo "  --  $program: not built, this tree lacks $missing$(program_missing_note "$program")"
        continue
    fi
    mkdir -p "$out/obj/$program"
    compile_program "$program"
    case $program in
    # The recorder (K47C1_TRACE) in front of the controller's libmraa calls.
    k47c1) link_program "$program" "$(cat "$top/board/recorder.wrap")" ;;
    *) link_program "$program" ;;
    esac
    built="$built $out/$program"
done
echo "Built K47C1 $version:$built${board_flags:+ (for the i586: $board_flags)}"
