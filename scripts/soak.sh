#!/usr/bin/env bash
# Sends many commands of every kind (2000 by default) from the command source to the
# controller on the simulated board, checks that each ran exactly once and in order, and
# prints the controller's peak resident size at the start and at the end.
#   scripts/soak.sh [COMMANDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" >/dev/null
K47_SOAK_COMMANDS="${1:-2000}" "$top/build/tests/soak_tests"
