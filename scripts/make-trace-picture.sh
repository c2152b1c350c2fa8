#!/usr/bin/env bash
# Makes docs/trace.png: a sample command sequence run on the simulated board, drawn by
# k47c1-trace. Another picture file may be given instead.
#   make-trace-picture.sh [OUTPUT.png|OUTPUT.svg]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$top/docs/trace.png}
"$top/scripts/build.sh" k47c1-trace >/dev/null

# Every kind of motion, the camera's positions and the headlight's levels, then a shutdown.
commands=(
  'xxxxxx004xx051'  # camera 5, forward 2 s, headlight 1
  'xxxxxx601xx04x'  # camera 4, turn left 0.5 s
  'xxxxxx206xxxx2'  # front right arc 3 s, headlight 2
  'xxxxxx003xx06x'  # camera 6, forward 1.5 s
  'xxxxxx104xxxx3'  # front left arc 2 s, headlight 3
  'xxxxxx702xxxxx'  # turn right 1 s
  'xxxxxx304xxxx4'  # backward 2 s, headlight 4
  'xxxxxx506xx05x'  # camera 5, back right arc 3 s
  'xxShutDownxxx0'  # blink, halt, headlight off
)
trace_dir=$(mktemp -d /tmp/k47c1-picture.XXXXXX)
trap 'rm -rf "$trace_dir"' EXIT
# Fast enough to take seconds, slow enough that the idle moments between commands stay short.
"$top/scripts/trace-commands.sh" "$trace_dir/sample-run.trace" 50 "${commands[@]}"
mkdir -p "$(dirname "$output")"
"$top/build/k47c1-trace" plot "$trace_dir/sample-run.trace" -o "$output"
echo "Wrote $output" >&2
