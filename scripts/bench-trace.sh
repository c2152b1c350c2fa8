#!/usr/bin/env bash
# Times k47c1-trace on the trace of the longest arc (front left for 49.5 s) run on the
# simulated board: each output made ROUNDS times (default 5), the median wall time printed.
# Then draws recordings of 1 h, 24 h and 96 h (a run of every kind of command, repeated
# after an idle minute each time) once each, with the time, peak memory and output size of
# each picture beside those of sigrok-cli reading the same run's Value Change Dump.
#   bench-trace.sh [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
"$top/scripts/install-packages.sh" time sigrok-cli
"$top/scripts/build.sh" k47c1-trace >/dev/null
run_dir=$(mktemp -d /tmp/k47c1-bench-trace.XXXXXX)
trap 'rm -rf "$run_dir"' EXIT
"$top/scripts/trace-commands.sh" "$run_dir/trace" 200 'xxxxxx199xxxxx'

now_ns() { date +%s%N; }
printf 'trace: %d lines, %d bytes\n' "$(wc -l <"$run_dir/trace")" "$(wc -c <"$run_dir/trace")"
printf '%-6s %12s %12s\n' output median_ms bytes
for output in vcd csv png svg; do
  command=$output
  case $output in png | svg) command=plot ;; esac
  times=()
  for _ in $(seq "$rounds"); do
    start=$(now_ns)
    "$top/build/k47c1-trace" "$command" "$run_dir/trace" -o "$run_dir/out.$output"
    times+=($((($(now_ns) - start) / 1000)))
  done
  median_us=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")
  printf '%-6s %10d.%d %12d\n' "$output" $((median_us / 1000)) $((median_us % 1000 / 100)) \
    "$(wc -c <"$run_dir/out.$output")"
done

# The commands of the sample run and the longest arc, recorded once.
"$top/scripts/trace-commands.sh" "$run_dir/base.trace" 100 xxxxxx004xx051 xxxxxx601xx04x \
  xxxxxx206xxxx2 xxxxxx003xx06x xxxxxx104xxxx3 xxxxxx702xxxxx xxxxxx304xxxx4 xxxxxx506xx05x \
  xxxxxx199xxxxx
# Its start-up once, then its commands again and again, each time after an idle minute with
# a battery reading every 31 s, until the trace spans HOURS; the stop at its end left out.
repeat_run() {
  awk -v hours="$1" '
    { time[NR] = $1; rest[NR] = substr($0, length($1) + 2) }
    / mraa_gpio_write 13 1$/ && !first { first = NR }
    END {
      last = NR
      while (last > 1 && time[last] == time[NR]) last--
      for (i = 1; i < first; i++) print time[i], rest[i]
      span = time[last] - time[first]
      gap = 60000000
      offset = time[first]
      for (k = 0; offset < hours * 3600000000; k++) {
        for (i = first; i <= last; i++) printf "%.0f %s\n", time[i] - time[first] + offset, rest[i]
        for (r = 1; r * 31000000 < gap; r++)
          printf "%.0f mraa_aio_read 2 %d\n", offset + span + r * 31000000, 690 + (k * 7 + r) % 15
        offset += span + gap
      }
      printf "%.0f mraa_gpio_write 13 0\n", offset
    }' "$run_dir/base.trace"
}

# Runs a command once; prints its wall time in s and its peak resident size in MB.
measure() {
  /usr/bin/time -f '%e %M' -o "$run_dir/usage" "$@" >/dev/null 2>&1 ||
    { echo "bench-trace: failed: $*" >&2; exit 1; }
  awk '{printf "%10.2f %10.1f", $1, $2 / 1024}' "$run_dir/usage"
}

echo
echo "Long recordings, each drawn once; sigrok-cli reads the same run's dump (vcd:compress=10):"
printf '%-5s %9s  %-8s %10s %10s %12s\n' run trace_MB reader time_s peak_MB output_bytes
declare -A peak
for hours in 1 24 96; do
  trace=$run_dir/long.trace
  repeat_run "$hours" >"$trace"
  trace_mb=$(awk -v bytes="$(wc -c <"$trace")" 'BEGIN {printf "%.1f", bytes / 1048576}')
  "$top/build/k47c1-trace" vcd "$trace" -o "$run_dir/long.vcd"
  for output in png svg; do
    usage=$(measure "$top/build/k47c1-trace" plot "$trace" -o "$run_dir/long.$output")
    printf '%-5s %9s  %-8s %s %12d\n' "${hours}h" "$trace_mb" "plot $output" "$usage" \
      "$(wc -c <"$run_dir/long.$output")"
    peak[$hours.$output]=$(awk '{print $2}' <<<"$usage")
  done
  usage=$(measure sigrok-cli -I vcd:compress=10 -i "$run_dir/long.vcd" -O null)
  printf '%-5s %9s  %-8s %s %12s\n' "${hours}h" "$trace_mb" sigrok "$usage" \
    "(vcd $(wc -c <"$run_dir/long.vcd"))"
  rm -f "$run_dir/long.vcd"
done
for output in png svg; do
  awk -v a="${peak[1.$output]}" -v b="${peak[96.$output]}" -v o="$output" \
    'BEGIN {printf "plot %s peak memory at 96 h over 1 h: %.2f\n", o, b / a}'
done
