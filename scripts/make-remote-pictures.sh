#!/usr/bin/env bash
# Makes docs/remote.png (the remote's page while driving), docs/remote-phone.png (the same
# on a phone) and docs/replay.png (the replay page of that run): the remote's browser test
# run once with its pictures kept; and docs/remote-camera.png (the camera's view beside the
# pad, with the tests' stand-in camera). Another directory may be given instead of docs/.
#   make-remote-pictures.sh [DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$top/docs}
"$top/scripts/build.sh" remote_browser_tests remote_camera_browser_tests k47c1-remote k47c1-sim \
  >/dev/null
"$top/scripts/install-packages.sh" chromium
(cd "$top/tests/remote/browser" && npm ci --no-audit --no-fund --silent)

pictures=$(mktemp -d /tmp/k47c1-pictures.XXXXXX)
trap 'rm -rf "$pictures"' EXIT
# The test's own copies, when run as nobody, must reach this directory.
chmod 0777 "$pictures"
K47_PICTURE_DIR=$pictures "$top/build/tests/remote/remote_browser_tests" \
  --gtest_filter='*DrivesFromKeysAGamepadAndTwoBrowsersAndReplaysTheRun' >/dev/null
K47_PICTURE_DIR=$pictures "$top/build/tests/remote/remote_camera_browser_tests" \
  --gtest_filter='*ThePageShowsFramesThatAdvanceBesideThePad' >/dev/null
mkdir -p "$output"
for picture in remote.png remote-phone.png replay.png remote-camera.png; do
  cp "$pictures/$picture" "$output/$picture"
  echo "Wrote $output/$picture" >&2
done
