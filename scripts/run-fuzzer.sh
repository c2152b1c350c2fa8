#!/usr/bin/env bash
# Runs a fuzzer (the command fuzzer, the HTTP server fuzzer) for a bounded number of
# inputs from its seeds; any finding fails the run.
#   run-fuzzer.sh FUZZER SEEDS [RUNS]
set -euo pipefail
# Absolute paths: the fuzzer works in a directory of its own.
fuzzer=$(realpath "${1:?usage: run-fuzzer.sh FUZZER SEEDS [RUNS]}")
seeds=$(realpath "${2:?usage: run-fuzzer.sh FUZZER SEEDS [RUNS]}")
runs=${3:-${K47_FUZZ_RUNS:-100000}}
corpus=$(mktemp -d /tmp/k47c1-corpus.XXXXXX)
artifacts=$(mktemp -d /tmp/k47c1-findings.XXXXXX)
trap 'rm -rf "$corpus"' EXIT
"$fuzzer" -runs="$runs" -max_total_time=120 -seed=1 -max_len=2048 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" "$seeds" || {
  echo "findings kept in $artifacts" >&2
  exit 1
}
rm -rf "$artifacts"
