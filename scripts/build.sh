#!/usr/bin/env bash
# Installs what the build needs where it is missing, then builds everything into build/:
# build/k47c1 (the board program, against libmraa) and build/k47c1-sim (the host program
# on the simulated board), with the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
command -v pkg-config >/dev/null || missing+=(pkg-config)
command -v npm >/dev/null || missing+=(npm)
command -v openssl >/dev/null || missing+=(openssl)
[ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -x /usr/bin/setpriv ] || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
