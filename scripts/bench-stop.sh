#!/usr/bin/env bash
# Times the one Stop of the vehicle from each of its sources, as a user runs them: the
# controller on the simulated board under the boot service (deploy/k47c1.init with a
# settings file of the run's own), the web remote, the MQTT bridge on mosquitto (with
# set_tcp_nodelay) and k47c1-send side by side. Each round: k47c1-send's 49.5 s forward
# under way, a second k47c1-send waiting for its turn, a command queued in the remote and
# one in the bridge; then the Stop from one source (the remote's POST /api/stop, a message
# on the bridge's stop topic, k47c1-send --stop), taken in turn. Timed from just before the
# Stop's request (the start of mosquitto_pub or of k47c1-send --stop) to the wheels at 0 in
# the trace, to the stopped and the waiting k47c1-send's ends (status 4), to the remote's
# event showing its queued command cancelled and to the bridge's "cancelled by Stop"
# result. Prints a table in Markdown (progress on standard error).
#   scripts/bench-stop.sh [ROUNDS]   (ROUNDS per source, default 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
rounds=${1:-5}
export LC_ALL=C

"$top/scripts/install-packages.sh" mosquitto mosquitto-clients curl jq
"$top/scripts/build.sh" >/dev/null

run=$(mktemp -d /tmp/k47c1-bench-stop.XXXXXX)
work="$run/work"
mkdir "$work"
cp "$top/examples/IndicationPicture.bmp" "$work/"
for variable in $(compgen -e | grep '^K47_SIM_' || true); do unset "$variable"; done
cat >"$run/defaults" <<EOF
K47C1_DIR='$work'
K47C1_BIN='$build/k47c1-sim'
K47C1_SAFE='$build/k47c1-safe-sim'
K47C1_LOG='$run/log'
K47C1_LOG_WRITER='$build/k47c1-log'
K47C1_LOG_KEEPER='$top/deploy/k47c1-log-keeper'
K47C1_PIDFILE='$run/pid'
K47C1_RESTART_S='1'
K47_SIM_TRACE='$run/trace'
K47_SIM_TRACE_APPEND='1'
K47_SIM_HALT_AFTER='never'
EOF
service() { K47C1_DEFAULTS="$run/defaults" "$top/deploy/k47c1.init" "$1" >/dev/null; }
background=()
trap 'kill "${background[@]}" 2>/dev/null || true; service stop || true; rm -rf "$run"' EXIT
fail() { echo "bench-stop: $*" >&2; exit 1; }

# until_found FILE PATTERN: waits (at most 30 s) until the extended regular expression
# matches a line of FILE.
until_found() {
  local tries=0
  until grep -Eq "$2" "$1" 2>/dev/null; do
    [ $((tries += 1)) -le 3000 ] || fail "nothing like '$2' in $1"
    sleep 0.01
  done
}
# stamped: each line of standard input with the wall clock (in µs) in front of it.
stamped() { while IFS= read -r line; do echo "${EPOCHREALTIME/./} $line"; done; }

service start
until_found "$run/log" '^rm: '

port=
for candidate in $(seq 18830 18999); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || fail "no free port for a broker"
printf 'listener %s 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n' "$port" \
  >"$run/mosquitto.conf"
mosquitto -c "$run/mosquitto.conf" 2>"$run/broker.log" &
background+=($!)
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do sleep 0.1; done
# Queued bridge commands wait behind a 49.5 s forward: they must not expire meanwhile.
"$build/k47c1-mqtt" -d "$work" -b "127.0.0.1:$port" -i bench -s "$run" -e 120 \
  >"$run/bridge.log" 2>&1 &
background+=($!)
"$build/k47c1-remote" -d "$work" -k "$run/token" -l 127.0.0.1:0 --log "$run/log" \
  --trace "$run/trace" >"$run/remote.out" 2>&1 &
background+=($!)
until_found "$run/remote.out" 'open http://127\.0\.0\.1:[0-9]+/'
until_found "$run/bridge.log" 'connected to'
remote="http://127.0.0.1:$(sed -n 's|.*open http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$run/remote.out")"
token=$(head -1 "$run/token")
auth=(-H "Authorization: Bearer $token")
# What every source reports, stamped as it comes: the remote's events, the bridge's results
# and the board's calls.
# The producers run in the background themselves, so that the end of the run ends them.
curl -sN "${auth[@]}" -H 'Accept: text/event-stream' "$remote/api/events" \
  > >(stamped >"$run/events") &
background+=($!)
mosquitto_sub -p "$port" -t k47c1/bench/result > >(stamped >"$run/results") &
background+=($!)
touch "$run/trace"
tail -n 0 -F "$run/trace" 2>/dev/null > >(stamped >"$run/calls") &
background+=($!)
sleep 0.5

state() { curl -sf "${auth[@]}" "$remote/api/state"; }
until_free() {
  local tries=0
  until [ "$(state | jq -r .controller)" = Free ]; do
    [ $((tries += 1)) -le 300 ] || fail "the controller is not Free again"
    sleep 0.1
  done
}
# after FILE PATTERN SINCE: the stamp of the first line of FILE from SINCE on that matches.
after() { awk -v since="$3" -v pattern="$2" '$1 >= since && $0 ~ pattern { print $1; exit }' "$1"; }

sources=(remote bridge send)
echo "source wheels sender waiting remote bridge" >"$run/samples"
for round in $(seq "$rounds"); do
  for source in "${sources[@]}"; do
    echo "Stop from $source, round $round of $rounds..." >&2
    until_free
    id="q$source$round"
    marker=$(wc -l <"$run/calls")
    "$build/k47c1-send" -d "$work" xxxxxx099xxxxx >"$run/sender.out" 2>&1 &
    sender=$!
    # Under way once the left wheel turns forward.
    tries=0
    until tail -n "+$((marker + 1))" "$run/calls" | grep -q 'mraa_pwm_pulsewidth_us 6 2000'; do
      [ $((tries += 1)) -le 3000 ] || fail "the forward did not start"
      sleep 0.01
    done
    "$build/k47c1-send" -d "$work" xxxxxx199xxxxx >"$run/waiting.out" 2>&1 &
    waiting=$!
    queued=$(curl -sf "${auth[@]}" -H 'Content-Type: application/json' \
      -d '{"motion": "backward", "seconds": 1}' "$remote/api/commands" | jq -r .id)
    [ -n "$queued" ] && [ "$queued" != null ] || fail "the remote did not queue a command"
    mosquitto_pub -p "$port" -q 1 -t k47c1/bench/command \
      -m "{\"motion\": \"forward\", \"seconds\": 1, \"id\": \"$id\"}"
    sleep 0.3
    start=${EPOCHREALTIME/./}
    case $source in
      remote) curl -sf "${auth[@]}" -H 'Content-Type: application/json' -d '{}' "$remote/api/stop" >/dev/null ;;
      bridge) mosquitto_pub -p "$port" -q 1 -t k47c1/bench/stop -m '{}' ;;
      send) "$build/k47c1-send" -d "$work" --stop >/dev/null 2>&1 ;;
    esac
    status=0
    wait "$sender" || status=$?
    sender_end=${EPOCHREALTIME/./}
    [ "$status" = 4 ] || fail "the stopped k47c1-send ended with $status: $(cat "$run/sender.out")"
    status=0
    wait "$waiting" || status=$?
    waiting_end=${EPOCHREALTIME/./}
    [ "$status" = 4 ] || fail "the waiting k47c1-send ended with $status: $(cat "$run/waiting.out")"
    tries=0
    until wheels=$(after "$run/calls" 'mraa_pwm_pulsewidth_us 5 0' "$start") && [ -n "$wheels" ] &&
      remote_at=$(after "$run/events" "\"id\":$queued,[^}]*\"state\":\"cancelled" "$start") &&
      [ -n "$remote_at" ] &&
      bridge_at=$(after "$run/results" "\"id\":\"$id\".*cancelled by Stop" "$start") &&
      [ -n "$bridge_at" ]; do
      [ $((tries += 1)) -le 1000 ] || fail "not every source reported the Stop from $source"
      sleep 0.01
    done
    echo "$source $((wheels - start)) $((sender_end - start)) $((waiting_end - start))" \
      "$((remote_at - start)) $((bridge_at - start))" >>"$run/samples"
  done
done

# The table: each figure's lowest, median and highest in ms.
awk -v rounds="$rounds" -v machine="$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" '
  NR == 1 { for (i = 2; i <= NF; i++) column[i] = $i; next }
  { for (i = 2; i <= NF; i++) { n = ++count[$1, i]; value[$1, i, n] = $i / 1000 } }
  function cell(source, i,    n, a, j, k, t, median) {
    n = count[source, i]
    for (j = 1; j <= n; j++) a[j] = value[source, i, j]
    for (j = 2; j <= n; j++) for (k = j; k > 1 && a[k - 1] > a[k]; k--) { t = a[k]; a[k] = a[k - 1]; a[k - 1] = t }
    median = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    return sprintf("%.1f to %.1f ms, median %.1f", a[1], a[n], median)
  }
  END {
    print "| Stop from | wheels at 0 | stopped sender ends | waiting sender ends | remote'"'"'s report | bridge'"'"'s report |"
    print "|---|--:|--:|--:|--:|--:|"
    split("remote:the web remote,bridge:the bridge'"'"'s `stop` topic,send:`k47c1-send --stop`", names, ",")
    for (s = 1; s <= 3; s++) {
      split(names[s], name, ":")
      printf "| %s |", name[2]
      for (i = 2; i <= 6; i++) printf " %s |", cell(name[1], i)
      print ""
    }
    print ""
    print rounds " rounds from each source; measured on " machine "."
  }' "$run/samples"
