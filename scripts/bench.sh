#!/usr/bin/env bash
# Measures what the controller's spinning buys and what a command costs, side by side with
# what a user would pick instead, and prints one table in Markdown on standard output,
# ready for docs/performance.md (progress goes to standard error):
#   - reaction: from the rename that drops Commands.txt to the commandsLine= line read from
#     the program's standard output, for k47c1-sim, for a bare spin loop (the floor of the
#     design) and for an inotifywait shell watcher; on all cores, then everything pinned
#     to one core as on the board; and the CPU time each takes while idle; k47c1-sim both
#     spinning (the default by hand) and waiting (K47C1_IDLE=wait, the board's setting),
#     also on one core beside a busy neighbour pinned there, whose share of the core is
#     measured too;
#   - the cost of a command beyond its 0.5 s busy pause, dropped directly and through
#     k47c1-send, in real time;
#   - the overshoot of the board seam's waits beside plain usleep;
#   - the board's recorder (K47C1_TRACE) on and off: the reaction of k47c1-sim-recorded,
#     k47c1-sim with the recorder in front of its board, and the overshoot of a wait after
#     a libmraa call, as a manoeuvre sets a width and waits;
#   - the peak resident size of k47c1-sim after 2000 commands (scripts/soak.sh);
#   - the web remote's answer to GET /api/state and to a command, everything on one core,
#     beside the controller spinning (the busiest neighbour it has) and with it stopped;
#   - a command through the MQTT bridge and mosquitto (as Debian ships it, and sending at
#     once), from the publish to the echo and to its result, beside one through k47c1-send;
#     the bridge's resident size and idle CPU.
#   - the web remote, in a second table: the owner's command from the request to the
#     controller's echo, alone, beside 500 idle stranger connections and beside 50
#     viewers' event streams and beside 992 stranger connections that pipeline requests
#     and never read (with the remote's peak resident size and the kernel's send queues
#     for its connections, as ss -tm shows them), against k47c1-send; the remote's
#     resident size during a header flood; its CPU time while the vehicle idles, with and
#     without 10 viewers; the time from its start to the right state with a 100 MB trace
#     and log; the owner's replay download read at 100 kB/s, as a phone on a weak link, its
#     time to the first byte (while the page is made), the remote's peak resident size while
#     it makes and sends that replay and a second after, and k47c1-trace html's peak
#     resident size making the same page.
#   - the camera, in a third table: the remote streaming the tests' stand-in camera at
#     640x480 and 30 frames a second to 1 and to 4 viewers: frames a second per viewer, a
#     frame's time from its dequeue to its last byte at the viewer, the remote's CPU time
#     per frame and its resident size, beside the floor of copying the same frames with
#     cat through a pipe.
#   - the one Stop, in a fourth table (scripts/bench-stop.sh): from the Stop of each source
#     (the remote, the bridge's stop topic, k47c1-send --stop) to the wheels at 0 and to
#     every source's report, under the boot service with all of them side by side.
# Takes about 15 minutes; --quick takes few rounds (under a minute), to see that it runs.
# Fails only when something does not run.
#   scripts/bench.sh [--quick]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"

# The runs of the reaction and cost figures come in batches, taken in turn, so that the
# host's busy moments fall on every program alike; each figure pools its batches.
case "${1:-}" in
  "") batches=5 reaction_rounds=200 cost_rounds=6 soak_commands=2000 mqtt_rounds=100
      wait_cases=(40000:100 200000:40 1500000:15) remote_rounds=100 remote_command_rounds=40 stop_rounds=5 ;;
  --quick) batches=1 reaction_rounds=100 cost_rounds=5 soak_commands=300 mqtt_rounds=20
      wait_cases=(40000:10 200000:5 1500000:3) remote_rounds=20 remote_command_rounds=10 stop_rounds=1 ;;
  *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac
# One notation for numbers, and rm's own words for the simulated controller's readiness.
export LC_ALL=C

"$top/scripts/install-packages.sh" inotify-tools util-linux mosquitto libjpeg-turbo-progs time
echo "Building..." >&2
"$top/scripts/build.sh" >/dev/null

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
run_dir=$(mktemp -d /tmp/k47c1-bench.XXXXXX)
# The busy neighbour and the programs that the remote's and the bridge's runs start in the
# background, ended however the run ends.
neighbour_pid=
background=()
mqtt_pids=()
trap '[ -z "$neighbour_pid" ] || kill "$neighbour_pid" 2>/dev/null; kill "${background[@]}" "${mqtt_pids[@]}" 2>/dev/null || true; rm -rf "$run_dir"' EXIT
samples="$run_dir/samples"
touch "$samples"

# The simulated board's settings are the benchmark's own.
for variable in $(compgen -e | grep '^K47_SIM_' || true); do unset "$variable"; done
# The controller spins unless a run asks it to wait.
unset K47C1_IDLE
export K47_SIM_HALT_AFTER=never
# The last CPU we may run on, for the runs on one core.
one_core=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status | tr ',' '\n' | tail -1 |
  sed 's/.*-//')

# drop NAME all|one BENCH-DROP-OPTION...: one run of bench-drop in a fresh working
# directory; its samples are kept as NAME-reaction and NAME-done.
runs=0
drop() {
  local name=$1 cores=$2
  shift 2
  local work="$run_dir/run-$((runs += 1))" pin=() reader=(-b)
  # On one core everything shares it: the reader sleeps, or it would take the core.
  [ "$cores" = one ] && pin=(taskset -c "$one_core") reader=()
  mkdir "$work"
  cp "$top/examples/IndicationPicture.bmp" "$work/"
  "${pin[@]}" "$build/bench-drop" -d "$work" "${reader[@]}" "$@" >"$work/samples"
  sed "s/^/$name-/" "$work/samples" >>"$samples"
}

# Clock ticks of CPU time that process $1 has taken so far.
cpu_ticks() {
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

# beside_neighbour NAME DROP-ARGUMENT...: drop NAME on one core while a CPU-bound program is
# pinned to the same core; its share of the core during the run is kept as
# NAME-neighbour-cpu.
beside_neighbour() {
  local name=$1
  shift
  taskset -c "$one_core" "$build/bench-busy" &
  neighbour_pid=$!
  local start_ticks start_ns
  start_ticks=$(cpu_ticks "$neighbour_pid")
  start_ns=$(date +%s%N)
  drop "$name" one "$@"
  local ticks=$(($(cpu_ticks "$neighbour_pid") - start_ticks)) ns=$(($(date +%s%N) - start_ns))
  kill "$neighbour_pid"
  wait "$neighbour_pid" 2>/dev/null || true
  neighbour_pid=
  awk -v name="$name" -v ticks="$ticks" -v ns="$ns" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s-neighbour-cpu %.1f\n", name, 100 * ticks / hz / (ns / 1e9) }' >>"$samples"
}

for batch in $(seq "$batches"); do
  echo "Reaction and idle CPU, batch $batch of $batches ($reaction_rounds rounds each)..." >&2
  for cores in all one; do
    # What idling costs, once per batch: on all cores the reader's spinning is not counted.
    idle=()
    [ "$cores" = all ] && idle=(-i 1)
    drop "spin-$cores" "$cores" "${idle[@]}" -n "$reaction_rounds" -- "$build/bench-spin-floor"
    # Fast virtual time keeps the 0.5 s busy pause after each echo short. The controller's
    # idle CPU is measured on one core as well.
    K47_SIM_SPEED=100 drop "sim-$cores" "$cores" -i 1 -n "$reaction_rounds" -p \
      -r 'rm: ' -- "$build/k47c1-sim"
    K47C1_IDLE=wait K47_SIM_SPEED=100 drop "simwait-$cores" "$cores" -i 1 \
      -n "$reaction_rounds" -p -r 'rm: ' -- "$build/k47c1-sim"
    drop "watcher-$cores" "$cores" "${idle[@]}" -n "$reaction_rounds" \
      -r 'Watches established.' -- "$top/bench/inotify-watcher.sh"
    K47_SIM_SPEED=100 drop "recoff-$cores" "$cores" -n "$reaction_rounds" -p \
      -r 'rm: ' -- "$build/k47c1-sim-recorded"
    K47_SIM_SPEED=100 K47C1_TRACE="$run_dir/recorded-$cores.trace" drop "recon-$cores" \
      "$cores" -n "$reaction_rounds" -p -r 'rm: ' -- "$build/k47c1-sim-recorded"
  done
  K47_SIM_SPEED=100 beside_neighbour simbusy-one -n "$reaction_rounds" -p -r 'rm: ' \
    -- "$build/k47c1-sim"
  K47C1_IDLE=wait K47_SIM_SPEED=100 beside_neighbour simwaitbusy-one -n "$reaction_rounds" -p \
    -r 'rm: ' -- "$build/k47c1-sim"
done

for batch in $(seq "$batches"); do
  echo "Cost of a command in real time, batch $batch of $batches ($cost_rounds rounds each)..." >&2
  K47_SIM_SPEED=1 drop direct all -n "$cost_rounds" -w 2 -p -r 'rm: ' -- "$build/k47c1-sim"
  K47_SIM_SPEED=1 drop send all -n "$cost_rounds" -w 2 -s "$build/k47c1-send" -r 'rm: ' \
    -- "$build/k47c1-sim"
done

# Two brokers of the benchmark's own on free loopback ports: one as Debian ships it, one
# that sends at once (set_tcp_nodelay) instead of holding a small message back until the
# last one is acknowledged; and the bridge beside the controller that bench-mqtt starts.
declare -A mqtt_port
for broker in default nodelay; do
  for port in $(seq 18830 18999); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      mqtt_port[$broker]=$port
      break
    fi
  done
  [ -n "${mqtt_port[$broker]:-}" ] || { echo "bench: no free port for a broker" >&2; exit 1; }
  {
    echo "listener ${mqtt_port[$broker]} 127.0.0.1"
    echo "allow_anonymous true"
    [ "$broker" = default ] || echo "set_tcp_nodelay true"
  } >"$run_dir/mosquitto-$broker.conf"
  mosquitto -c "$run_dir/mosquitto-$broker.conf" 2>"$run_dir/broker-$broker.log" &
  mqtt_pids+=($!)
  until (exec 3<>"/dev/tcp/127.0.0.1/${mqtt_port[$broker]}") 2>/dev/null; do sleep 0.1; done
done
# start_bridge DIR BROKER: k47c1-mqtt for the controller in DIR; its pid in bridge_pid.
start_bridge() {
  "$build/k47c1-mqtt" -d "$1" -b "127.0.0.1:${mqtt_port[$2]}" -i bench -s "$run_dir" >>"$run_dir/bridge.log" &
  bridge_pid=$!
  mqtt_pids+=("$bridge_pid")
}
# vm NAME: the bridge's VmRSS or VmHWM in kB.
vm() { awk -v name="$1:" '$1 == name {print $2}' "/proc/$bridge_pid/status"; }
# through NAME BROKER [BENCH-MQTT-OPTION...]: one run of bench-mqtt with a fresh controller
# and bridge; its samples are kept as NAME-reaction and NAME-done.
through() {
  local name=$1 broker=$2 work="$run_dir/run-$((runs += 1))"
  shift 2
  mkdir "$work"
  cp "$top/examples/IndicationPicture.bmp" "$work/"
  start_bridge "$work" "$broker"
  K47_SIM_SPEED=100 "$build/bench-mqtt" -d "$work" -b "${mqtt_port[$broker]}" -i bench \
    -n "$mqtt_rounds" -r 'rm: ' "$@" -- "$build/k47c1-sim" | sed "s/^/$name-/" >>"$samples"
  mqtt_memory="$(vm VmRSS) $(vm VmHWM)"
  kill "$bridge_pid"
  wait "$bridge_pid" || true
}
for batch in $(seq "$batches"); do
  echo "A command through MQTT and through k47c1-send, batch $batch of $batches ($mqtt_rounds rounds each)..." >&2
  through viasend default -s "$build/k47c1-send"
  through viamqtt-nodelay nodelay
  through viamqtt-default default
done
echo "The bridge idle for 10 s beside an idle controller..." >&2
work="$run_dir/mqtt-idle"
mkdir "$work"
cp "$top/examples/IndicationPicture.bmp" "$work/"
(cd "$work" && exec "$build/k47c1-sim" >/dev/null 2>&1) &
mqtt_pids+=($!)
start_bridge "$work" default
sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$bridge_pid/stat"; }
ticks_before=$(ticks)
sleep 10
mqtt_idle=$(awk -v used=$(($(ticks) - ticks_before)) -v hz="$(getconf CLK_TCK)" \
  'BEGIN {printf "%.2f", 100 * used / hz / 10}')
kill "${mqtt_pids[@]}" 2>/dev/null || true
wait 2>/dev/null || true
mqtt_pids=()

echo "Wait accuracy (duration in us:rounds ${wait_cases[*]})..." >&2
"$build/bench-wait" "${wait_cases[@]}" >>"$samples"
"$build/bench-wait-recorded" recoff "${wait_cases[@]}" >>"$samples"
K47C1_TRACE="$run_dir/waits.trace" "$build/bench-wait-recorded" recon "${wait_cases[@]}" \
  >>"$samples"

# Prints what the regular expression's group 1 matches in file, once it does; fails after 30 s.
wait_for_match() {
  local file=$1 pattern=$2 found tries=0
  until found=$(sed -n "s|$pattern|\\1|p" "$file" 2>/dev/null | head -1) && [ -n "$found" ]; do
    [ $((tries += 1)) -le 600 ] || { echo "bench: nothing like '$pattern' in $file" >&2; return 1; }
    sleep 0.05
  done
  echo "$found"
}

# remote_run NAME spinning|stopped: the remote on one core, with the controller spinning on
# the same core or none running, in a fresh working directory; its samples are kept as
# remote-NAME-state and -command.
remote_run() {
  local name=$1 controller=$2 work="$run_dir/remote-$((runs += 1))" sim='' remote port
  mkdir -p "$work/dir"
  cp "$top/examples/IndicationPicture.bmp" "$work/dir/"
  if [ "$controller" = spinning ]; then
    (cd "$work/dir" && K47_SIM_SPEED=100 exec taskset -c "$one_core" "$build/k47c1-sim") \
      >"$work/sim.out" 2>&1 &
    sim=$!
    background+=("$sim")
    wait_for_match "$work/sim.out" '^\(rm\): .*' >/dev/null
  fi
  taskset -c "$one_core" "$build/k47c1-remote" -d "$work/dir" -k "$work/token" \
    -l 127.0.0.1:0 >"$work/remote.out" 2>&1 &
  remote=$!
  background+=("$remote")
  port=$(wait_for_match "$work/remote.out" '.*open http://127\.0\.0\.1:\([0-9]*\)/.*')
  taskset -c "$one_core" "$build/bench-remote-answers" -p "$port" -k "$work/token" \
    -n "$remote_rounds" -c "$remote_command_rounds" >"$work/samples"
  sed "s/^/remote-$name-/" "$work/samples" >>"$samples"
  kill "$remote"
  wait "$remote" || true
  if [ -n "$sim" ]; then
    kill "$sim"
    wait "$sim" || true
  fi
}

for batch in $(seq "$batches"); do
  echo "The remote's answers on one core, batch $batch of $batches..." >&2
  remote_run spinning spinning
  remote_run stopped stopped
done

echo "Memory ($soak_commands commands through scripts/soak.sh)..." >&2
if ! "$top/scripts/soak.sh" "$soak_commands" >"$run_dir/soak.log" 2>&1; then
  cat "$run_dir/soak.log" >&2
  echo "bench: the soak run failed" >&2
  exit 1
fi
memory=$(awk '/^peak resident size:/ {print $4, $(NF - 3)}' "$run_dir/soak.log")
[ -n "$memory" ] || { echo "bench: the soak run printed no peak resident size" >&2; exit 1; }

echo "The web remote (owner's commands, a header flood, a start with 100 MB files)..." >&2
remote_dir="$run_dir/remote"
mkdir -p "$remote_dir/work"
cp "$top/examples/IndicationPicture.bmp" "$remote_dir/work/"
openssl rand -hex 32 >"$remote_dir/token"
chmod 600 "$remote_dir/token"
(cd "$remote_dir/work" && K47_SIM_SPEED=100 K47_SIM_TRACE="$remote_dir/trace" \
  exec "$build/k47c1-sim" >"$remote_dir/log" 2>"$remote_dir/sim-errors") &
sim_pid=$!
"$build/k47c1-remote" -d "$remote_dir/work" -k "$remote_dir/token" -l 127.0.0.1:0 \
  --log "$remote_dir/log" --trace "$remote_dir/trace" >"$remote_dir/remote-out" 2>&1 &
remote_pid=$!
stop_remote() { kill "$remote_pid" "$sim_pid" 2>/dev/null || true; wait "$remote_pid" "$sim_pid" 2>/dev/null || true; }
# What has ended already cannot be killed: that is no failure of the bench.
trap 'stop_remote; kill $neighbour_pid "${background[@]}" 2>/dev/null || true; rm -rf "$run_dir"' EXIT
for _ in $(seq 100); do
  grep -q 'open http' "$remote_dir/remote-out" && grep -q 'rm: ' "$remote_dir/sim-errors" && break
  sleep 0.1
done
remote_port=$(sed -n 's|.*open http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$remote_dir/remote-out")
[ -n "$remote_port" ] || { cat "$remote_dir/remote-out" >&2; echo "bench: the remote did not start" >&2; exit 1; }
owner_rounds=$((batches == 1 ? 20 : 200))
owner() { # NAME BENCH-REMOTE-OPTION...
  local name=$1
  shift
  "$build/bench-remote" command -p "$remote_port" -k "$remote_dir/token" -l "$remote_dir/log" \
    -n "$owner_rounds" "$@" | sed "s/^command/remote-$name/" >>"$samples"
}
owner send -s "$build/k47c1-send" -d "$remote_dir/work"
owner alone
owner idle500 -i 500
owner viewers50 -v 50
# owner_beside_pipeline NAME PATH: the owner's commands beside strangers pipelining GET PATH.
owner_beside_pipeline() {
  "$build/bench-remote" command -p "$remote_port" -k "$remote_dir/token" -l "$remote_dir/log" \
    -n "$owner_rounds" -x "$2" -P "$remote_pid" >"$remote_dir/pipeline-$1"
  sed -n "s/^command/remote-$1/p" "$remote_dir/pipeline-$1" >>"$samples"
  sed -n "s/^pipeline-/remote-$1-/p" "$remote_dir/pipeline-$1" >>"$run_dir/remote-flood"
}
owner_beside_pipeline pipelined-sign-in /api/sign-in
owner_beside_pipeline pipelined-script /remote.js
for viewers in 0 10; do
  "$build/bench-remote" idle -p "$remote_port" -k "$remote_dir/token" -P "$remote_pid" \
    -v "$viewers" | sed 's/^/remote-/' >>"$run_dir/remote-flood"
done
"$build/bench-remote" flood -p "$remote_port" -P "$remote_pid" -f 4 |
  sed 's/^/remote-/' >>"$run_dir/remote-flood"
remote_start_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$remote_pid/status")
stop_remote

# 100 MB each: the outputs set at the start, a battery reading per line after, the
# headlight set once more at the very end; the log ends with a line of its own.
awk 'BEGIN {
  print "0 mraa_pwm_period_ms 10 20"; print "1 mraa_pwm_pulsewidth_us 10 0"
  print "2 mraa_pwm_enable 10 1"
  for (t = 3; t < 4000000; t++) print t " mraa_aio_read 2 700"
  print t " mraa_pwm_pulsewidth_us 10 15000" }' >"$remote_dir/long-trace"
awk 'BEGIN { for (i = 0; i < 4200000; i++) print "batteryStatus=700.00000"
  print "Set headlight to 3" }' >"$remote_dir/long-log"
for _ in 1 2 3; do
  "$build/bench-remote" start -k "$remote_dir/token" -w 15000 -e "Set headlight to 3" -- \
    "$build/k47c1-remote" -d "$remote_dir/work" -k "$remote_dir/token" -l 127.0.0.1:18147 \
    --log "$remote_dir/long-log" --trace "$remote_dir/long-trace" | sed 's/^/remote-/' >>"$samples"
done
remote_files_mb=$(( $(stat -c %s "$remote_dir/long-trace") / 1000000 ))

# The owner's replay of a trace near its 8 MiB bound (many short forwards), read at 100 kB/s.
download_rate=$((batches == 1 ? 1000000 : 100000))
awk 'BEGIN {
  print "0 mraa_pwm_init 6"; print "0 mraa_pwm_init 5"
  print "0 mraa_pwm_enable 6 1"; print "0 mraa_pwm_enable 5 1"
  for (t = 1000; size < 8380000; t += 300000) {
    # As whole numbers: mawk writes one beyond 2^31 as 1.2e+10, and %d stops at 2^31 - 1.
    a = sprintf("%.0f ", t); b = sprintf("%.0f ", t + 200000)
    line = a "mraa_gpio_write 13 1\n" a "mraa_pwm_pulsewidth_us 6 2000\n" a "mraa_pwm_pulsewidth_us 5 1000\n" \
      b "mraa_pwm_pulsewidth_us 6 0\n" b "mraa_pwm_pulsewidth_us 5 0\n" b "mraa_gpio_write 13 0"
    print line; size += length(line) + 1 } }' >"$remote_dir/replay-trace"
# A line that is no record would be passed over, and the replay measured a fraction of itself.
if grep -qvE '^[0-9]+ ' "$remote_dir/replay-trace"; then
  echo "bench: the replay's trace has a line without a time in microseconds" >&2
  exit 1
fi
"$build/k47c1-remote" -d "$remote_dir/work" -k "$remote_dir/token" -l 127.0.0.1:0 \
  --trace "$remote_dir/replay-trace" >"$remote_dir/replay-out" 2>&1 &
remote_pid=$!
replay_port=$(wait_for_match "$remote_dir/replay-out" '.*open http://127\.0\.0\.1:\([0-9]*\)/.*')
replay_kb_before=$(awk '/^VmHWM:/ {print $2}' "/proc/$remote_pid/status")
"$build/bench-remote" download -p "$replay_port" -k "$remote_dir/token" -r "$download_rate" |
  sed 's/^/remote-/' >>"$run_dir/remote-flood"
printf 'remote-download-peak-before %s\nremote-download-peak %s\n' "$replay_kb_before" \
  "$(awk '/^VmHWM:/ {print $2}' "/proc/$remote_pid/status")" >>"$run_dir/remote-flood"
# What stays once the page is sent: the server gives back what it freed within a sweep.
sleep 1
printf 'remote-download-after %s\n' "$(awk '/^VmRSS:/ {print $2}' "/proc/$remote_pid/status")" \
  >>"$run_dir/remote-flood"
kill "$remote_pid"
wait "$remote_pid" || true
# The same page on the command line, written as it is made.
/usr/bin/time -f 'remote-trace-html-peak %M' -a -o "$run_dir/remote-flood" \
  "$build/k47c1-trace" html "$remote_dir/replay-trace" -o "$remote_dir/replay.html"

echo "The camera: the stand-in at 640x480 and 30 frames a second, to 1 and 4 viewers..." >&2
camera_dir="$run_dir/camera"
mkdir -p "$camera_dir/devices" "$camera_dir/work"
"$build/bench-camera" frame 640 480 "$camera_dir/frame.ppm"
cjpeg -quality 85 "$camera_dir/frame.ppm" >"$camera_dir/frame.jpg"
printf 'frame=%s\n' "$camera_dir/frame.jpg" >"$camera_dir/devices/video0"
camera_seconds=$((batches == 1 ? 5 : 20))
LD_PRELOAD="$build/tests/remote/libk47c1_camera_standin.so" \
  K47C1_CAMERA_STANDIN="$camera_dir/devices" "$build/k47c1-remote" -d "$camera_dir/work" \
  -k "$remote_dir/token" -l 127.0.0.1:0 --camera "$camera_dir/devices/video0" \
  --camera-rate 30 >"$camera_dir/out" 2>&1 &
camera_pid=$!
background+=("$camera_pid")
for _ in $(seq 100); do
  grep -q 'streaming MJPEG' "$camera_dir/out" && break
  sleep 0.1
done
camera_port=$(sed -n 's|.*open http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$camera_dir/out")
grep -q 'streaming MJPEG' "$camera_dir/out" ||
  { cat "$camera_dir/out" >&2; echo "bench: the camera did not stream" >&2; exit 1; }
for viewers in 1 4; do
  "$build/bench-camera" view -p "$camera_port" -k "$remote_dir/token" -P "$camera_pid" \
    -v "$viewers" -s "$camera_seconds" -r 30 | grep -v '^settling' >>"$camera_dir/samples"
done
kill "$camera_pid"
wait "$camera_pid" 2>/dev/null || true
# The floor: the same frames, 30 seconds' worth twenty times over, copied by cat into a pipe
# and out of it by another; the CPU time of both per frame.
for _ in $(seq 900); do cat "$camera_dir/frame.jpg"; done >"$camera_dir/frames"
/usr/bin/time -f '%U %S' -o "$camera_dir/cat-time" sh -c \
  "for i in \$(seq 20); do cat '$camera_dir/frames'; done | cat >/dev/null"
camera_frame_kb=$(( $(stat -c %s "$camera_dir/frame.jpg") / 1024 ))
camera_cat_us=$(awk '{printf "%.1f", ($1 + $2) * 1e6 / (900 * 20)}' "$camera_dir/cat-time")

# Median and p99 (nearest rank) of each kind of sample: "NAME MEDIAN P99 COUNT".
sort -k1,1 -k2,2g "$samples" | awk '
  function flush(    median, rank) {
    if (n == 0) return
    median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    rank = int(0.99 * n)
    if (rank < 0.99 * n) rank++
    print key, median, v[rank], n
    n = 0
  }
  $1 != key { flush(); key = $1 }
  { v[++n] = $2 }
  END { flush() }' >"$run_dir/figures"
{
  echo "memory $memory"
  echo "mqtt-memory $mqtt_memory"
  echo "mqtt-idle $mqtt_idle"
} >>"$run_dir/figures"

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
awk -v rounds_note="$([ "$batches" = 1 ] && echo ' (--quick: too few rounds to compare)')" \
    -v machine="$cpu, $(nproc) cores, Linux $(uname -r), load average $load_at_start at the start" \
    -v pause_us=500000 -v soak_commands="$soak_commands" -v mqtt_commands=$((mqtt_rounds + 5)) '
  function show(us) {
    if (us >= 100000) return sprintf("%.0f ms", us / 1000)
    if (us >= 1000) return sprintf("%.2f ms", us / 1000)
    if (us >= 10) return sprintf("%.0f µs", us)
    return sprintf("%.1f µs", us)
  }
  function times(ratio) {
    return sprintf(ratio >= 10 ? "%.0f" : ratio >= 1 ? "%.1f" : "%.2f", ratio)
  }
  function row(label, key, base, minus,    ratio) {
    ratio = base == "" ? "" : times(median[key] / median[base]) ", " times(p99[key] / p99[base])
    printf "| %s | %d | %s | %s | %s |\n", label, count[key], show(median[key] - minus),
      show(p99[key] - minus), ratio
  }
  function share(label, key) {
    printf "| %s | %d | %s %% | %s %% | |\n", label, count[key],
      sprintf(median[key] < 1 && median[key] > 0 ? "%.1f" : "%.0f", median[key]),
      sprintf(p99[key] < 1 && p99[key] > 0 ? "%.1f" : "%.0f", p99[key])
  }
  $1 == "memory" { start_kb = $2; end_kb = $3; next }
  $1 == "mqtt-memory" { mqtt_rss_kb = $2; mqtt_peak_kb = $3; next }
  $1 == "mqtt-idle" { mqtt_idle = $2; next }
  { median[$1] = $2; p99[$1] = $3; count[$1] = $4 }
  END {
    print "| Measure | Rounds | Median | p99 | × spin loop (median, p99) |"
    print "|---|--:|--:|--:|--:|"
    split("all cores:all,one core:one", modes, ",")
    for (m = 1; m <= 2; m++) {
      split(modes[m], mode, ":")
      base = "spin-" mode[2] "-reaction"
      row("Reaction, " mode[1] ": spin loop, the floor", base, base, 0)
      row("Reaction, " mode[1] ": k47c1-sim, spinning", "sim-" mode[2] "-reaction", base, 0)
      row("Reaction, " mode[1] ": k47c1-sim, waiting", "simwait-" mode[2] "-reaction", base, 0)
      row("Reaction, " mode[1] ": inotifywait watcher", "watcher-" mode[2] "-reaction", base, 0)
      row("Reaction, " mode[1] ": k47c1-sim-recorded, recording off", "recoff-" mode[2] "-reaction", base, 0)
      row("Reaction, " mode[1] ": k47c1-sim-recorded, recording on", "recon-" mode[2] "-reaction", base, 0)
    }
    row("Reaction, one core beside a busy neighbour: k47c1-sim, spinning", "simbusy-one-reaction",
      "", 0)
    row("Reaction, one core beside a busy neighbour: k47c1-sim, waiting",
      "simwaitbusy-one-reaction", "", 0)
    split("spin-all:spin loop,sim-all:k47c1-sim spinning,simwait-all:k47c1-sim waiting," \
      "watcher-all:inotifywait watcher,sim-one:k47c1-sim spinning on one core," \
      "simwait-one:k47c1-sim waiting on one core", programs, ",")
    for (p = 1; p <= 6; p++) {
      split(programs[p], program, ":")
      share("CPU time while idle (1 s a round), share of one core: " program[2],
        program[1] "-idle-cpu")
    }
    share("Share of the core that a busy neighbour gets beside k47c1-sim, spinning",
      "simbusy-one-neighbour-cpu")
    share("Share of the core that a busy neighbour gets beside k47c1-sim, waiting",
      "simwaitbusy-one-neighbour-cpu")
    row("Command cost beyond the 0.5 s pause: dropped directly", "direct-done", "", pause_us)
    row("Command cost beyond the 0.5 s pause: through k47c1-send", "send-done", "", pause_us)
    split("40000:40 ms,200000:200 ms,1500000:1.5 s", waits, ",")
    for (w = 1; w <= 3; w++) {
      split(waits[w], wait, ":")
      row("Wait overshoot, " wait[2] ": board seam", "seam-" wait[1], "", 0)
      row("Wait overshoot, " wait[2] ": usleep", "usleep-" wait[1], "", 0)
      row("Wait overshoot after a libmraa call, " wait[2] ": recording off", "recoff-" wait[1], "", 0)
      row("Wait overshoot after a libmraa call, " wait[2] ": recording on", "recon-" wait[1], "", 0)
    }
    split("state:GET /api/state,command:POST /api/commands", requests, ",")
    for (r = 1; r <= 2; r++) {
      split(requests[r], request, ":")
      row("Remote answer, one core: " request[2] ", controller spinning",
        "remote-spinning-" request[1], "", 0)
      row("Remote answer, one core: " request[2] ", controller stopped",
        "remote-stopped-" request[1], "", 0)
    }
    printf "| Peak resident size of k47c1-sim (%d kB at the start) | %d | %d kB | | |\n",
      start_kb, soak_commands, end_kb
    row("A command through k47c1-send: its start to the echo", "viasend-reaction", "", 0)
    row("A command through k47c1-send: its start to its end", "viasend-done", "", 0)
    split("nodelay:mosquitto with set_tcp_nodelay,default:mosquitto as Debian ships it", brokers, ",")
    for (b = 1; b <= 2; b++) {
      split(brokers[b], broker, ":")
      row("A command through k47c1-mqtt and " broker[2] ": publish to the echo",
        "viamqtt-" broker[1] "-reaction", "", 0)
      row("A command through k47c1-mqtt and " broker[2] ": publish to its result",
        "viamqtt-" broker[1] "-done", "", 0)
    }
    printf "| Resident size of k47c1-mqtt after %d commands (its peak) | %d | %d kB | %d kB | |\n",
      mqtt_commands, mqtt_commands, mqtt_rss_kb, mqtt_peak_kb
    printf "| CPU time while idle (10 s), share of one core: k47c1-mqtt | 1 | %.2f %% | | |\n",
      mqtt_idle
    print ""
    print "Measured on " machine rounds_note "."
  }' "$run_dir/figures"

# The web remote's table.
echo
awk -v start_kb="$remote_start_kb" -v files_mb="$remote_files_mb" -v download_kbs=$((download_rate / 1000)) '
  function show(us) {
    if (us >= 100000) return sprintf("%.0f ms", us / 1000)
    if (us >= 1000) return sprintf("%.2f ms", us / 1000)
    return sprintf("%.0f µs", us)
  }
  function row(label, key) {
    printf "| %s | %d | %s | %s |\n", label, count[key], show(median[key]), show(p99[key])
  }
  FILENAME ~ /remote-flood$/ { flood[$1] = $2; next }
  { median[$1] = $2; p99[$1] = $3; count[$1] = $4 }
  END {
    print "| The web remote | Rounds | Median | p99 |"
    print "|---|--:|--:|--:|"
    row("Owner command, request to echo: through k47c1-send", "remote-send")
    row("Owner command, request to echo: the remote, alone", "remote-alone")
    row("Owner command, request to echo: beside 500 idle stranger connections", "remote-idle500")
    row("Owner command, request to echo: beside 50 viewers on event streams", "remote-viewers50")
    row("Owner command, request to echo: beside 992 strangers pipelining GET /api/sign-in unread", "remote-pipelined-sign-in")
    row("Owner command, request to echo: beside 992 strangers pipelining GET /remote.js unread", "remote-pipelined-script")
    row("From the start to the right state, with a " files_mb " MB trace and as long a log", "remote-start-right")
    printf "| CPU time with the vehicle idle (10 s), share of one core: no viewer | | %.1f %% | |\n",
      flood["remote-idle-cpu-0"]
    printf "| CPU time with the vehicle idle (10 s), share of one core: 10 viewers | | %.1f %% | |\n",
      flood["remote-idle-cpu-10"]
    printf "| Resident size during a 4 s header flood from 8 strangers (%d kB before) | | %d kB peak | %d kB a second after |\n",
      start_kb, flood["remote-flood-peak"], flood["remote-flood-after"]
    for (path = 1; path <= 2; path++) {
      key = path == 1 ? "remote-pipelined-sign-in" : "remote-pipelined-script"
      printf "| Beside 992 strangers pipelining %s unread: resident size, kernel send queues | | %d kB peak | %d KiB peak |\n",
        path == 1 ? "GET /api/sign-in" : "GET /remote.js", flood[key "-peak"], flood[key "-sendq"]
    }
    printf "| The owner'"'"'s replay download (%.1f MB) read at %d kB/s | | %.1f s | %s |\n",
      flood["remote-download-bytes"] / 1e6, download_kbs, flood["remote-download-us"] / 1e6,
      flood["remote-download-whole"] == 1 ? "whole" : "cut short"
    printf "| The owner'"'"'s replay: from the request to its first byte, while it is made | | %.2f s | |\n",
      flood["remote-download-first-us"] / 1e6
    printf "| Resident size while the replay is made and sent (%d kB peak before) | | %d kB peak | %d kB a second after |\n",
      flood["remote-download-peak-before"], flood["remote-download-peak"], flood["remote-download-after"]
    printf "| k47c1-trace html of the same trace: peak resident size | | %d kB | |\n",
      flood["remote-trace-html-peak"]
  }' "$run_dir/figures" "$run_dir/remote-flood"

# The camera's table.
echo
awk -v frame_kb="$camera_frame_kb" -v cat_us="$camera_cat_us" '
  function show(us) {
    if (us >= 1000) return sprintf("%.2f ms", us / 1000)
    return sprintf("%.0f µs", us)
  }
  # Median and p99 (nearest rank) of the sorted values v[1..n].
  function median(n) { return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
  function p99(n,    rank) { rank = int(0.99 * n); if (rank < 0.99 * n) rank++; return v[rank] }
  { values[$1] = values[$1] " " $2; count[$1]++ }
  END {
    print "| The camera, 640x480 at 30 frames a second (" frame_kb " KB frames) | 1 viewer | 4 viewers |"
    print "|---|--:|--:|"
    for (k = 1; k <= 4; k++) {
      split("fps latency cpu hwm", kinds, " ")
      for (w = 1; w <= 2; w++) {
        key = "camera-v" (w == 1 ? 1 : 4) "-" kinds[k]
        n = split(substr(values[key], 2), v, " ")  # sorted already
        if (kinds[k] == "fps") cell[w] = sprintf("%.1f (lowest %.1f)", median(n), v[1])
        else if (kinds[k] == "latency") cell[w] = show(median(n)) ", p99 " show(p99(n)) " (" n " frames)"
        else if (kinds[k] == "cpu") cell[w] = show(v[1])
        else cell[w] = v[1] " kB"
      }
      label = kinds[k] == "fps" ? "Frames a second per viewer (median of the viewers)" : \
        kinds[k] == "latency" ? "A frame from its dequeue to its last byte at the viewer (median, p99)" : \
        kinds[k] == "cpu" ? "The remote'"'"'s CPU time per frame from the camera" : \
        "The remote'"'"'s peak resident size"
      printf "| %s | %s | %s |\n", label, cell[1], cell[2]
    }
    printf "| The floor: cat through a pipe, CPU time per frame copied (both cats) | %s | %s |\n",
      show(cat_us), show(4 * cat_us)
  }' <(sort -k1,1 -k2,2g "$camera_dir/samples")

# The one Stop's table, from a run of its own under the boot service.
echo
"$top/scripts/bench-stop.sh" "$stop_rounds"
