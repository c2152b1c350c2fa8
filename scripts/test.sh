#!/usr/bin/env bash
# Builds everything and runs every test: the host build, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the 32-bit i586 build of the board's
# ABI, and a bounded run of the command fuzzer and of the remote's HTTP server fuzzer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
# A whole-program test holds two cores or more: its controller spins while idle, beside the
# test itself, a browser or a broker. As many tests as cores would leave each waiting its
# turn for seconds, longer than the timings they check allow.
test_jobs=$(( (jobs + 1) / 2 ))

scripts/build.sh
# busybox, shellcheck and systemd check the files that start the controller at boot:
# systemd only for systemd-analyze, which reads a unit file without starting anything.
# The remote's browser test drives Debian's chromium with playwright-core from npm; the
# camera's tests make their frames with cjpeg.
scripts/install-packages.sh g++-multilib googletest clang libclang-rt-14-dev valgrind sigrok-cli \
  busybox shellcheck systemd chromium mosquitto mosquitto-clients libjpeg-turbo-progs
(cd tests/remote/browser && npm ci --no-audit --no-fund --silent)
# The MQTT bridge's example flow runs in Node-RED and its dashboard, from npm.
(cd tests/mqtt/node-red && npm ci --no-audit --no-fund --silent)

# The sanitizer and fuzzer builds use the same libmraa headers as the host build.
if ! pkg-config --exists mraa; then
  export PKG_CONFIG_PATH="$top/build/libmraa/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
fi

echo "== host build"
(cd build && ctest --output-on-failure -j"$test_jobs")

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DK47_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j"$jobs" >/dev/null
(cd build/sanitize && ctest --output-on-failure -j"$test_jobs")

echo "== 32-bit i586, the board's ABI"
# Its own libmraa, built for i586; not the host's.
PKG_CONFIG_PATH= cmake -S . -B build/i586 -DK47_GTEST_FROM_SOURCE=ON -DK47_HOST_TOOLS=OFF \
  -DCMAKE_C_FLAGS="-m32 -march=i586" -DCMAKE_CXX_FLAGS="-m32 -march=i586" >/dev/null
cmake --build build/i586 -j"$jobs" >/dev/null
# valgrind here runs 64-bit programs only.
(cd build/i586 && ctest --output-on-failure -j"$test_jobs" -E Memcheck)

echo "== command fuzzer and HTTP server fuzzer"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DK47_FUZZ=ON -DK47_BOARD_PROGRAM=OFF -DK47_HOST_TOOLS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs" >/dev/null
(cd build/fuzz && ctest --output-on-failure)
