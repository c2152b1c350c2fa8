#!/usr/bin/env bash
# Installs what the build needs where it is missing, then builds everything into build/:
# build/k47c1 (the board program, against libmraa), build/k47c1-sim (the host program on
# the simulated board), build/k47c1-safe and build/k47c1-safe-sim (the safe-state tool on
# each), build/k47c1-send (a command source), build/k47c1-trace (the trace as waveforms, a
# table and a picture), build/k47c1-remote (the web remote), build/k47c1-mqtt (the vehicle on
# an MQTT broker) and the tests.
#   build.sh [TARGET...]    only these targets, e.g. k47c1-sim
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake g++ make pkg-config npm openssl libgtest-dev util-linux \
  libcairo2-dev libcpp-httplib-dev nlohmann-json3-dev libmosquitto-dev

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" ${1:+--target "$@"}
