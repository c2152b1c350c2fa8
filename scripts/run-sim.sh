#!/usr/bin/env bash
# Runs the controller on the simulated board, in real time (or K47_SIM_SPEED times as
# fast), in a fresh working directory, and beside it the web remote on 127.0.0.1 with the
# board trace and the controller's log, until Ctrl-C (usage below). Other K47_SIM_*
# settings pass through. Ctrl-C stops them all; as the boot service does, the safe-state
# tool then leaves the wheels at 0. A Stop from the page ends the controller, which is
# started again 2 s later.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"

usage() {
  cat <<'USAGE'
usage: scripts/run-sim.sh [--no-remote] [--mqtt] [--build-dir DIR]
Runs the controller on the simulated board and the web remote beside it, until Ctrl-C.
  --no-remote      the controller alone, in the foreground, as before
  --mqtt           also a broker of its own on a free loopback port, and the MQTT bridge
  --build-dir DIR  the programs as they are in DIR (e.g. build/sanitize); nothing is built
  --help           show this help
USAGE
}
with_remote=yes
with_mqtt=
build_them=yes
while [ $# -gt 0 ]; do
  case $1 in
    --no-remote) with_remote= ;;
    --mqtt) with_mqtt=yes ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "run-sim: --build-dir needs a directory" >&2; exit 2; }
      build=$(cd "$2" && pwd) || exit 2
      build_them=
      shift
      ;;
    --help) usage; exit 0 ;;
    *) echo "run-sim: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$with_mqtt" ] && [ -z "$with_remote" ]; then
  echo "run-sim: --mqtt runs beside the remote; leave out --no-remote" >&2
  exit 2
fi
mosquitto_program=
if [ -n "$with_mqtt" ]; then
  mosquitto_program=$(PATH="$PATH:/usr/sbin:/sbin" command -v mosquitto) || {
    echo "run-sim: --mqtt needs mosquitto (apt-get install mosquitto)" >&2
    exit 1
  }
fi

targets=(k47c1 k47c1-sim k47c1-send)
[ -z "$with_remote" ] || targets+=(k47c1-safe-sim k47c1-remote)
[ -z "$with_mqtt" ] || targets+=(k47c1-mqtt)
if [ -n "$build_them" ]; then
  echo "Building the controller (the first time also libmraa)..." >&2
  "$top/scripts/build.sh" "${targets[@]}" >/dev/null
fi

run_dir=$(mktemp -d /tmp/k47c1-sim.XXXXXX)
work="$run_dir/work"
mkdir "$work"
cp "$top/examples/IndicationPicture.bmp" "$work/"
export K47_SIM_TRACE="${K47_SIM_TRACE:-$run_dir/trace}"

if [ -z "$with_remote" ]; then
  cat <<MSG
The controller runs in $work
Drop a command there whole: write a temporary file, then rename it to Commands.txt:
  printf 'xxxxxx002xx053\n' > $work/Commands.tmp && mv $work/Commands.tmp $work/Commands.txt
It is done when Commands.txt is gone and K47_CommandFree.bmp has been copied anew.
Or let the command source do both: $build/k47c1-send -d $work 'xxxxxx002xx053'
Board trace, one line per board call: $K47_SIM_TRACE  (tail -f it)
Battery reading: ${K47_SIM_BATTERY:-700} (K47_SIM_BATTERY); Ctrl-C stops the controller.
---
MSG
  cd "$work"
  exec "$build/k47c1-sim"
fi

log="$run_dir/log"
token="$run_dir/token"
: >"$log"
controller=
output_tee=
companions=()  # the remote, the bridge and the broker, stopped after the controller
stopping=
# A stop that reaches this script alone (a kill, a closed terminal) reaches the controller
# too; Ctrl-C reaches every program of the terminal at once.
on_stop() {
  stopping=yes
  [ -z "$controller" ] || kill -TERM "$controller" 2>/dev/null || true
}
trap on_stop INT TERM HUP
trap 'kill $controller $output_tee "${companions[@]}" 2>/dev/null || true' EXIT

# A line of this script's own, on the terminal and in the log that the page shows.
say() {
  echo "run-sim: $*" | tee -a "$log"
}

# Runs "$@" on the simulated board in the working directory, in the background, its pid
# in controller; its output goes through a FIFO to the terminal and the log by a tee whose
# pid is in output_tee. tee ignores the Ctrl-C, so that the controller's last words are in.
start_controller() {
  rm -f "$run_dir/output"
  mkfifo "$run_dir/output"
  tee -i -a "$log" <"$run_dir/output" &
  output_tee=$!
  (cd "$work" && exec "$@") </dev/null >"$run_dir/output" 2>&1 &
  controller=$!
}

# Waits until file $1 has a line matching $2 or process $3 has ended, for 15 s at most.
wait_for_line() {
  local tries=0
  until grep -q -- "$2" "$1" 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || return 1
    [ $((tries += 1)) -le 150 ] || return 1
    sleep 0.1
  done
}

# Whether the controller got through its start-up (what it records that it does is no
# longer "starting"), for 15 s at most; not when it ended first, having said why.
controller_ready() {
  local tries=0 activity
  while :; do
    activity=$(tail -c 9 "$work/.k47c1.lock" 2>/dev/null | tr -d ' \n')
    [ -z "$activity" ] || [ "$activity" = starting ] || return 0
    kill -0 "$controller" 2>/dev/null || return 1
    [ $((tries += 1)) -le 150 ] || return 1
    sleep 0.1
  done
}

# The remote on its usual port, or on any free one when that is taken.
start_remote() {
  local listen
  for listen in 127.0.0.1:8047 127.0.0.1:0; do
    "$build/k47c1-remote" -d "$work" -l "$listen" -k "$token" --log "$log" \
      --trace "$K47_SIM_TRACE" </dev/null >"$run_dir/remote.out" 2>&1 &
    remote=$!
    if wait_for_line "$run_dir/remote.out" '^k47c1-remote: open ' "$remote"; then
      companions+=("$remote")
      address=$(sed -n 's/^k47c1-remote: open \([^ ]*\) .*/\1/p' "$run_dir/remote.out")
      return 0
    fi
    kill "$remote" 2>/dev/null || true
    wait "$remote" 2>/dev/null || true
    grep -q 'cannot listen' "$run_dir/remote.out" || break
  done
  cat "$run_dir/remote.out" >&2
  return 1
}

# Whether process $1 holds the socket that listens on loopback port $2. An answer on the
# port is not enough: another run's broker there answers while ours fails to start.
listens_on() {
  local sockets
  sockets=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  [ -n "$sockets" ] && printf '%s\n' "$sockets" | awk -v port="$(printf ':%04X' "$2")" '
    NR == FNR { ours[$1]; next }
    substr($2, length($2) - 4) == port && $4 == "0A" && ($10 in ours) { found = 1 }
    END { exit !found }' - /proc/net/tcp
}

# A broker of our own on the first free loopback port from 18830, and the bridge to it.
start_mqtt() {
  local port
  for port in $(seq 18830 18929); do
    printf 'listener %s 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n' "$port" \
      >"$run_dir/mosquitto.conf"
    "$mosquitto_program" -c "$run_dir/mosquitto.conf" </dev/null >"$run_dir/mosquitto.out" 2>&1 &
    broker=$!
    local tries=0
    until listens_on "$broker" "$port"; do
      if ! kill -0 "$broker" 2>/dev/null || [ $((tries += 1)) -gt 50 ]; then break; fi
      sleep 0.1
    done
    if listens_on "$broker" "$port"; then
      companions+=("$broker")
      broker_port=$port
      break
    fi
    kill "$broker" 2>/dev/null || true
    wait "$broker" 2>/dev/null || true
  done
  if [ -z "${broker_port:-}" ]; then
    echo "run-sim: no broker would start on a port from 18830 to 18929:" >&2
    cat "$run_dir/mosquitto.out" >&2
    return 1
  fi
  # Its memory of ids belongs to this run, as its broker does.
  mkdir -p "$run_dir/mqtt-state"
  "$build/k47c1-mqtt" -d "$work" -b "127.0.0.1:$broker_port" -i sim -s "$run_dir/mqtt-state" \
    </dev/null >"$run_dir/mqtt.out" 2>&1 &
  bridge=$!
  companions=("$bridge" "${companions[@]}")
  wait_for_line "$run_dir/mqtt.out" '^k47c1-mqtt: connected' "$bridge" || {
    cat "$run_dir/mqtt.out" >&2
    return 1
  }
}

say "the controller works in $work (log $log, board trace $K47_SIM_TRACE)"
start_controller "$build/k47c1-sim"
# Nothing points to a vehicle that did not start: its end is told below.
controller_ready || not_started=yes
[ -n "${not_started:-}" ] || start_remote || { on_stop; stopping=yes; }
if [ -z "$stopping" ] && [ -z "${not_started:-}" ] && [ -n "$with_mqtt" ]; then
  start_mqtt || { on_stop; stopping=yes; }
  if [ -z "$stopping" ]; then
    topics="k47c1/sim/{command,result,state,status}"
    say "MQTT: broker 127.0.0.1:$broker_port, topics $topics; to watch:" \
      "mosquitto_sub -h 127.0.0.1 -p $broker_port -t 'k47c1/sim/#' -v"
  fi
fi
[ -n "$stopping" ] || [ -n "${not_started:-}" ] ||
  say "open $address and sign in with the token in $token; Ctrl-C stops it all"

status=0
while :; do
  # A signal ends the wait early; the controller's own end is waited for all the same.
  # (bash would print the end of a job ended by a signal, the Stop's among them: its status
  # is said below.)
  while kill -0 "$controller" 2>/dev/null; do wait "$controller" 2>/dev/null || true; done
  ended=0
  wait "$controller" 2>/dev/null || ended=$?
  controller=
  wait "$output_tee" || true
  # As the boot service does after every end: the board keeps a dead process's outputs.
  K47_SIM_TRACE_APPEND=1 "$build/k47c1-safe-sim" 2>&1 | tee -i -a "$log" || status=1
  [ -z "$stopping" ] || break
  if [ "$ended" -eq $((128 + 10)) ]; then
    say "the controller was stopped on request; starting it again in 2 s"
    sleep 2 || true
    [ -z "$stopping" ] || break
    K47_SIM_TRACE_APPEND=1 start_controller "$build/k47c1-sim"
    continue
  fi
  if tail -n 20 "$K47_SIM_TRACE" 2>/dev/null | grep -q ' poweroff$'; then
    say "the simulated board has powered off; stopping"
  else
    cause="with status $ended"
    [ "$ended" -le 128 ] || cause="by signal $((ended - 128))"
    say "the controller ended $cause; stopping"
    status=1
  fi
  break
done

for companion in "${companions[@]}"; do
  kill -TERM "$companion" 2>/dev/null || true
  wait "$companion" 2>/dev/null || true
done
companions=()
say "stopped; the wheels are at 0 (the files stay in $run_dir)"
exit "$status"
