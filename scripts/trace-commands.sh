#!/usr/bin/env bash
# Runs the controller on the simulated board in a fresh working directory, sends it the
# given command lines one by one, then stops it, leaving the board trace in TRACE. A run
# whose last command halts the board ends with the simulated poweroff instead.
#   trace-commands.sh TRACE SPEED LINE...    (SPEED: K47_SIM_SPEED)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 3 ] || { echo "usage: trace-commands.sh TRACE SPEED LINE..." >&2; exit 2; }
trace=$1 speed=$2
shift 2
"$top/scripts/build.sh" k47c1-sim k47c1-send >/dev/null

run_dir=$(mktemp -d /tmp/k47c1-trace-commands.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$run_dir"
}
trap cleanup EXIT
mkdir "$run_dir/work"
cp "$top/examples/IndicationPicture.bmp" "$run_dir/work/"
(cd "$run_dir/work" && K47_SIM_TRACE="$trace" K47_SIM_SPEED="$speed" \
  exec "$top/build/k47c1-sim" >/dev/null 2>"$run_dir/stderr") &
sim_pid=$!
# Ready once its start-up removal of a stale Commands.txt has complained that there is none.
for _ in $(seq 500); do
  grep -q '^rm: ' "$run_dir/stderr" 2>/dev/null && break
  sleep 0.01
done
"$top/build/k47c1-send" -d "$run_dir/work" -t 60 "$@"
case "${*: -1}" in
  *ShutDown*) ;;  # the poweroff ends the controller
  *) kill "$sim_pid" ;;
esac
wait "$sim_pid" || true
sim_pid=
