#!/usr/bin/env bash
# Builds libmraa 1.9.0 from the npm registry's package into a prefix inside the
# build tree, for machines whose system has no libmraa (the board has its own).
#   build-libmraa.sh PREFIX [EXTRA_C_FLAGS]
# Idempotent: an existing PREFIX/lib/pkgconfig/mraa.pc is left alone.
set -euo pipefail

prefix=${1:?usage: build-libmraa.sh PREFIX [EXTRA_C_FLAGS]}
extra_cflags=${2:-}
version=1.9.0
integrity='sha512-9o030CaN4s/H1OZ3ZuSDtLHy9z1lT3x9dJP+iHFJlxrd715Ydtl4RP2RexBPvi7+aaki3+9zdDy2k0IS1xs2pg=='

if [ -f "$prefix/lib/pkgconfig/mraa.pc" ]; then
  exit 0
fi

work="$prefix.work"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

npm pack --silent "mraa@$version" >/dev/null
tarball="mraa-$version.tgz"
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
  echo "build-libmraa: $tarball does not match its published integrity" >&2
  echo "  expected $integrity" >&2
  echo "  got      $actual" >&2
  exit 1
fi

tar xzf "$tarball"
# libmraa's build looks for a git checkout above its sources for its version string; an
# empty one here keeps it from finding the project's own.
mkdir -p mraa/.git
cmake -S mraa -B build -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_C_FLAGS="-fcommon $extra_cflags" -DCMAKE_CXX_FLAGS="$extra_cflags" \
  -DBUILDSWIG=OFF -DJSONPLAT=OFF -DENABLEEXAMPLES=OFF -DBUILDTESTS=OFF \
  -DINSTALLTOOLS=OFF >build.log 2>&1 || { cat build.log >&2; exit 1; }
cmake --build build -j"$(nproc)" >>build.log 2>&1 || { tail -40 build.log >&2; exit 1; }
cmake --install build >>build.log 2>&1 || { tail -40 build.log >&2; exit 1; }
cd /
rm -rf "$work"
