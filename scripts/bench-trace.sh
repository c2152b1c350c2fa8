#!/usr/bin/env bash
# Times k47c1-trace on the trace of the longest arc (front left for 49.5 s) run on the
# simulated board: each output made ROUNDS times (default 5), the median wall time printed.
#   bench-trace.sh [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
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
