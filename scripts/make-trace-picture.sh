#!/usr/bin/env bash
# Makes docs/trace.png: a sample command sequence run on the simulated board, drawn by
# k47c1-trace. Another picture file may be given instead.
#   make-trace-picture.sh [OUTPUT.png|OUTPUT.svg]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$top/docs/trace.png}
"$top/scripts/build.sh" k47c1-sim k47c1-send k47c1-trace >/dev/null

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

run_dir=$(mktemp -d /tmp/k47c1-picture.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$run_dir"
}
trap cleanup EXIT
mkdir "$run_dir/work"
cp "$top/examples/IndicationPicture.bmp" "$run_dir/work/"

# Fast enough to take seconds, slow enough that the idle moments between commands stay short.
(cd "$run_dir/work" && K47_SIM_TRACE="$run_dir/trace" K47_SIM_SPEED=50 \
  exec "$top/build/k47c1-sim" >"$run_dir/stdout" 2>"$run_dir/stderr") &
sim_pid=$!
# Ready once its start-up removal of a stale Commands.txt has complained that there is none.
for _ in $(seq 500); do
  grep -q '^rm: ' "$run_dir/stderr" 2>/dev/null && break
  sleep 0.01
done
"$top/build/k47c1-send" -d "$run_dir/work" -t 30 "${commands[@]}"
# The shutdown powers the simulated board off, which ends the controller.
wait "$sim_pid" || true
sim_pid=
mkdir -p "$(dirname "$output")"
"$top/build/k47c1-trace" plot "$run_dir/trace" -o "$output"
echo "Wrote $output" >&2
