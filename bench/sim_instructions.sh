#!/usr/bin/env bash
# User-space instructions of the simulator's own work per trigger (the
# device's call, the driver model, the log line), counted by callgrind in
# revozavoz-sim-probe, which makes the calls directly (no kernel, no
# emulator: valgrind cannot pass seccomp user notification through).
# usage: bench/sim_instructions.sh PATH/TO/revozavoz-sim-probe [ITERATIONS]
set -eu
probe=${1:?usage: $0 PATH/TO/revozavoz-sim-probe [ITERATIONS]}
iterations=${2:-10000}
command -v valgrind >/dev/null || { echo "sim_instructions: valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/callgrind.out" "$probe" "$iterations" \
  >"$work/probe.log" 2>&1 || { cat "$work/probe.log" >&2; exit 1; }
find "$work" -maxdepth 1 -name 'callgrind.out.*' | sort -V | while read -r dump; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
  total=$(sed -n 's/^totals: //p' "$dump")
  [ -n "$name" ] && [ -n "$total" ] && echo "$name $(( (total + iterations / 2) / iterations ))"
done
