#!/usr/bin/env bash
# Measures what the controller's spinning buys and what a command costs, side by side with
# what a user would pick instead, and prints one table in Markdown on standard output,
# ready for the README's section on performance (progress goes to standard error):
#   - reaction: from the rename that drops Commands.txt to the commandsLine= line read from
#     the program's standard output, for k47c1-sim, for a bare spin loop (the floor of the
#     design) and for an inotifywait shell watcher; on all cores, then everything pinned
#     to one core as on the board; and the CPU time each takes while idle;
#   - the cost of a command beyond its 0.5 s busy pause, dropped directly and through
#     k47c1-send, in real time;
#   - the overshoot of the board seam's waits beside plain usleep;
#   - the peak resident size of k47c1-sim after 2000 commands (scripts/soak.sh);
#   - the web remote, in a second table: the owner's command from the request to the
#     controller's echo, alone, beside 500 idle stranger connections and beside 50
#     viewers' event streams, against k47c1-send; the remote's resident size during a
#     header flood; its CPU time while the vehicle idles, with and without 10 viewers; the
#     time from its start to the right state with a 100 MB trace and log.
# Takes about 4.5 minutes; --quick takes few rounds (under a minute), to see that it runs.
# Fails only when something does not run.
#   scripts/bench.sh [--quick]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"

# The runs of the reaction and cost figures come in batches, taken in turn, so that the
# host's busy moments fall on every program alike; each figure pools its batches.
case "${1:-}" in
  "") batches=5 reaction_rounds=200 cost_rounds=6 soak_commands=2000
      wait_cases=(40000:100 200000:40 1500000:15) ;;
  --quick) batches=1 reaction_rounds=100 cost_rounds=5 soak_commands=300
      wait_cases=(40000:10 200000:5 1500000:3) ;;
  *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac
# One notation for numbers, and rm's own words for the simulated controller's readiness.
export LC_ALL=C

"$top/scripts/install-packages.sh" inotify-tools util-linux
echo "Building..." >&2
"$top/scripts/build.sh" >/dev/null

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
run_dir=$(mktemp -d /tmp/k47c1-bench.XXXXXX)
trap 'rm -rf "$run_dir"' EXIT
samples="$run_dir/samples"
touch "$samples"

# The simulated board's settings are the benchmark's own.
for variable in $(compgen -e | grep '^K47_SIM_' || true); do unset "$variable"; done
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

for batch in $(seq "$batches"); do
  echo "Reaction and idle CPU, batch $batch of $batches ($reaction_rounds rounds each)..." >&2
  for cores in all one; do
    # What idling costs, once per batch: on all cores the reader's spinning is not counted.
    idle=()
    [ "$cores" = all ] && idle=(-i 1)
    drop "spin-$cores" "$cores" "${idle[@]}" -n "$reaction_rounds" -- "$build/bench-spin-floor"
    # Fast virtual time keeps the 0.5 s busy pause after each echo short.
    K47_SIM_SPEED=100 drop "sim-$cores" "$cores" "${idle[@]}" -n "$reaction_rounds" -p \
      -r 'rm: ' -- "$build/k47c1-sim"
    drop "watcher-$cores" "$cores" "${idle[@]}" -n "$reaction_rounds" \
      -r 'Watches established.' -- "$top/bench/inotify-watcher.sh"
  done
done

for batch in $(seq "$batches"); do
  echo "Cost of a command in real time, batch $batch of $batches ($cost_rounds rounds each)..." >&2
  K47_SIM_SPEED=1 drop direct all -n "$cost_rounds" -w 2 -p -r 'rm: ' -- "$build/k47c1-sim"
  K47_SIM_SPEED=1 drop send all -n "$cost_rounds" -w 2 -s "$build/k47c1-send" -r 'rm: ' \
    -- "$build/k47c1-sim"
done

echo "Wait accuracy (duration in us:rounds ${wait_cases[*]})..." >&2
"$build/bench-wait" "${wait_cases[@]}" >>"$samples"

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
trap 'stop_remote; rm -rf "$run_dir"' EXIT
for _ in $(seq 100); do
  grep -q 'open http' "$remote_dir/remote-out" && grep -q 'rm: ' "$remote_dir/sim-errors" && break
  sleep 0.1
done
remote_port=$(sed -n 's|.*open http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$remote_dir/remote-out")
[ -n "$remote_port" ] || { cat "$remote_dir/remote-out" >&2; echo "bench: the remote did not start" >&2; exit 1; }
remote_rounds=$((batches == 1 ? 20 : 200))
owner() { # NAME BENCH-REMOTE-OPTION...
  local name=$1
  shift
  "$build/bench-remote" command -p "$remote_port" -k "$remote_dir/token" -l "$remote_dir/log" \
    -n "$remote_rounds" "$@" | sed "s/^command/remote-$name/" >>"$samples"
}
owner send -s "$build/k47c1-send" -d "$remote_dir/work"
owner alone
owner idle500 -i 500
owner viewers50 -v 50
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
echo "memory $memory" >>"$run_dir/figures"

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
awk -v rounds_note="$([ "$batches" = 1 ] && echo ' (--quick: too few rounds to compare)')" \
    -v machine="$cpu, $(nproc) cores, Linux $(uname -r), load average $load_at_start at the start" \
    -v pause_us=500000 -v soak_commands="$soak_commands" '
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
  $1 == "memory" { start_kb = $2; end_kb = $3; next }
  { median[$1] = $2; p99[$1] = $3; count[$1] = $4 }
  END {
    print "| Measure | Rounds | Median | p99 | × spin loop (median, p99) |"
    print "|---|--:|--:|--:|--:|"
    split("all cores:all,one core:one", modes, ",")
    for (m = 1; m <= 2; m++) {
      split(modes[m], mode, ":")
      base = "spin-" mode[2] "-reaction"
      row("Reaction, " mode[1] ": spin loop, the floor", base, base, 0)
      row("Reaction, " mode[1] ": k47c1-sim", "sim-" mode[2] "-reaction", base, 0)
      row("Reaction, " mode[1] ": inotifywait watcher", "watcher-" mode[2] "-reaction", base, 0)
    }
    split("spin:spin loop,sim:k47c1-sim,watcher:inotifywait watcher", programs, ",")
    for (p = 1; p <= 3; p++) {
      split(programs[p], program, ":")
      key = program[1] "-all-idle-cpu"
      printf "| CPU time while idle (1 s a round), share of one core: %s | %d | %.0f %% | %.0f %% | |\n",
        program[2], count[key], median[key], p99[key]
    }
    row("Command cost beyond the 0.5 s pause: dropped directly", "direct-done", "", pause_us)
    row("Command cost beyond the 0.5 s pause: through k47c1-send", "send-done", "", pause_us)
    split("40000:40 ms,200000:200 ms,1500000:1.5 s", waits, ",")
    for (w = 1; w <= 3; w++) {
      split(waits[w], wait, ":")
      row("Wait overshoot, " wait[2] ": board seam", "seam-" wait[1], "", 0)
      row("Wait overshoot, " wait[2] ": usleep", "usleep-" wait[1], "", 0)
    }
    printf "| Peak resident size of k47c1-sim (%d kB at the start) | %d | %d kB | | |\n",
      start_kb, soak_commands, end_kb
    print ""
    print "Measured on " machine rounds_note "."
  }' "$run_dir/figures"

# The web remote's table.
echo
awk -v start_kb="$remote_start_kb" -v files_mb="$remote_files_mb" '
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
    row("From the start to the right state, with a " files_mb " MB trace and as long a log", "remote-start-right")
    printf "| CPU time with the vehicle idle (10 s), share of one core: no viewer | | %.1f %% | |\n",
      flood["remote-idle-cpu-0"]
    printf "| CPU time with the vehicle idle (10 s), share of one core: 10 viewers | | %.1f %% | |\n",
      flood["remote-idle-cpu-10"]
    printf "| Resident size during a 4 s header flood from 8 strangers (%d kB before) | | %d kB peak | %d kB a second after |\n",
      start_kb, flood["remote-flood-peak"], flood["remote-flood-after"]
  }' "$run_dir/figures" "$run_dir/remote-flood"
