#!/usr/bin/env bash
# Runs the controller on the simulated board, in real time (or K47_SIM_SPEED times as
# fast), in a fresh working directory, until Ctrl-C. Other K47_SIM_* settings pass through.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
echo "Building the controller (the first time also libmraa)..." >&2
"$top/scripts/build.sh" k47c1 k47c1-sim k47c1-send >/dev/null

run_dir=$(mktemp -d /tmp/k47c1-sim.XXXXXX)
work="$run_dir/work"
mkdir "$work"
cp "$top/examples/IndicationPicture.bmp" "$work/"
export K47_SIM_TRACE="${K47_SIM_TRACE:-$run_dir/trace}"

cat <<MSG
The controller runs in $work
Drop a command there whole: write a temporary file, then rename it to Commands.txt:
  printf 'xxxxxx002xx053\n' > $work/Commands.tmp && mv $work/Commands.tmp $work/Commands.txt
It is done when Commands.txt is gone and K47_CommandFree.bmp has been copied anew.
Or let the command source do both: $top/build/k47c1-send -d $work 'xxxxxx002xx053'
Board trace, one line per board call: $K47_SIM_TRACE  (tail -f it)
Battery reading: ${K47_SIM_BATTERY:-700} (K47_SIM_BATTERY); Ctrl-C stops the controller.
---
MSG
cd "$work"
exec "$top/build/k47c1-sim"
