#!/usr/bin/env bash
# Measures how fast the controller's log and the board's recorded trace grow, so that
# K47C1_LOG_MAX and K47C1_TRACE_MAX can be sized: log bytes per day of idling and per
# command, trace bytes per hour of idling, per hour of driving and per command. It runs
# k47c1-sim-recorded (the board's recorder in front of the simulated board) in virtual
# time and prints a table in Markdown. The recorder's times on the board are microseconds
# since the boot; its lines are counted here with times of 11 digits, as after a day.
#   scripts/measure-recording.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
"$top/scripts/build.sh" k47c1-sim-recorded k47c1-send >/dev/null
export LC_ALL=C
for variable in $(compgen -e | grep '^K47_SIM_' || true); do unset "$variable"; done

run_dir=$(mktemp -d /tmp/k47c1-measure.XXXXXX)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$run_dir"
}
trap cleanup EXIT

# start SPEED: the controller in a fresh directory, its log in $run_dir/log, its trace
# in $run_dir/trace; ready once its start-up removal of a stale Commands.txt has spoken.
start() {
  rm -rf "$run_dir/work" "$run_dir/log" "$run_dir/trace"
  mkdir "$run_dir/work"
  cp "$top/examples/IndicationPicture.bmp" "$run_dir/work/"
  (cd "$run_dir/work" && K47C1_TRACE="$run_dir/trace" K47_SIM_SPEED="$1" K47_SIM_HALT_AFTER=never \
    exec "$build/k47c1-sim-recorded" >"$run_dir/log" 2>&1) &
  sim_pid=$!
  for _ in $(seq 500); do
    grep -q '^rm: ' "$run_dir/log" 2>/dev/null && break
    sleep 0.01
  done
}
stop() {
  kill "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=
}
# Bytes of the log and the trace so far (the trace with 11-digit times), and the trace's
# last time in microseconds.
sizes() {
  local log trace last
  log=$(wc -c <"$run_dir/log")
  trace=$(awk '{ bytes += length($0) - length($1) + 12 } END { print bytes + 0 }' "$run_dir/trace")
  last=$(tail -n 1 "$run_dir/trace" | cut -d' ' -f1)
  echo "$log $trace $last"
}

# Idle: a virtual day at 2000 times real time, about 45 s.
echo "Idling for a virtual day..." >&2
start 2000
read -r log0 trace0 t0 < <(sizes)
sleep 43.2
read -r log1 trace1 t1 < <(sizes)
stop
idle_s=$(((t1 - t0) / 1000000))
idle_log_day=$(((log1 - log0) * 86400 / idle_s))
idle_trace_hour=$(((trace1 - trace0) * 3600 / idle_s))

# per_command NAME LINE COUNT: bytes per command over COUNT runs of LINE, at 50 times real
# time, and the virtual seconds they took.
per_command() {
  start 50
  read -r log0 trace0 t0 < <(sizes)
  local lines=()
  for _ in $(seq "$3"); do lines+=("$2"); done
  "$build/k47c1-send" -d "$run_dir/work" -t 120 "${lines[@]}"
  sleep 0.05
  read -r log1 trace1 t1 < <(sizes)
  stop
  local seconds=$(((t1 - t0) / 1000000))
  seconds=$((seconds > 0 ? seconds : 1))
  printf '%s %d %d %d %d\n' "$1" $(((log1 - log0) / $3)) $(((trace1 - trace0) / $3)) \
    $(((log1 - log0) * 3600 / seconds)) $(((trace1 - trace0) * 3600 / seconds))
}
echo "Commands..." >&2
{
  per_command "camera and headlight only" xxxxxx9xxxx053 20
  per_command "forward 1 s" xxxxxx002xx053 20
  per_command "forward 49.5 s, back to back" xxxxxx099xx053 4
  per_command "turn left 49.5 s, back to back" xxxxxx699xx053 4
  per_command "front left arc 49.5 s, back to back" xxxxxx199xx053 4
} >"$run_dir/commands"

echo "| Measure | Log | Trace |"
echo "|---|--:|--:|"
printf '| Idling (a battery check every 31 s) | %d bytes a day | %d bytes an hour |\n' \
  "$idle_log_day" "$idle_trace_hour"
while read -r line; do
  name=${line% * * * *}
  read -r log trace log_hour trace_hour <<<"${line##"$name" }"
  case $name in
  *"back to back") printf '| An hour of %s | %d bytes | %d bytes |\n' "$name" "$log_hour" "$trace_hour" ;;
  *) printf '| A command: %s | %d bytes | %d bytes |\n' "$name" "$log" "$trace" ;;
  esac
done <"$run_dir/commands"
echo
echo "Measured with k47c1-sim-recorded, $(date -u +%Y-%m-%d)."
