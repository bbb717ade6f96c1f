#!/usr/bin/env bash
# What revozavoz-sim costs a program: the library's trigger and calls on
# unrelated files, first on /dev/null standing in for /dev/watchdog (a real
# character device, in a private mount namespace), then under the simulator.
# usage: bench/sim.sh [BUILD_DIR] [ITERATIONS]
# Fails when a trigger through the simulator costs more than 25 times the
# same loop on the character device. Then the floor (revozavoz-notify-floor
# one) and the trigger's ratio to it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
iterations=${2:-20000}
program=$build/bench/revozavoz-sim-calls
sim=$build/tools/sim/revozavoz-sim
for binary in "$program" "$sim" "$build/bench/revozavoz-notify-floor"; do
  [ -x "$binary" ] || { echo "sim: no $binary; build first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
budget=25

# One CPU for both sides: the simulator and its program then hand over on it.
cpu=$(( $(nproc) - 1 ))
run() { taskset -c "$cpu" "$here/with-fake-device.sh" "$@"; }
run "$program" "$iterations" "$work" >"$work/bare"
# Under the simulator /dev/watchdog is emulated, and the tree may not open
# the stand-in's number: /dev/zero stands in there, so /dev/null stays usable.
STAND_IN=zero run "$sim" --log "$work/log" -- "$program" "$iterations" "$work" >"$work/sim"
STAND_IN=zero "$here/with-fake-device.sh" "$sim" --log "$work/log" -- "$program" "$iterations" "$work" >"$work/spread"

printf '%-17s %10s %10s %8s %14s\n' call "bare ns" "sim ns" sim/bare "unpinned ns"
status=0
while read -r name bare; do
  pinned=$(awk -v n="$name" '$1 == n { print $2 }' "$work/sim")
  spread=$(awk -v n="$name" '$1 == n { print $2 }' "$work/spread")
  ratio=$(awk -v a="$pinned" -v b="$bare" 'BEGIN { printf "%.1f", a / b }')
  verdict=""
  if [ "$name" = trigger ]; then
    if awk -v r="$ratio" -v b="$budget" 'BEGIN { exit !(r <= b) }'; then verdict="ok (budget $budget)"
    else verdict="OVER BUDGET ($budget)"; status=1; fi
  fi
  printf '%-17s %10s %10s %8s %14s  %s\n' "$name" "$bare" "$pinned" "$ratio" "$spread" "$verdict"
done <"$work/bare"

# The floor: a trapped call that a supervisor only answers, right after,
# pinned as above and not.
floor=$build/bench/revozavoz-notify-floor
taskset -c "$cpu" "$floor" one "$iterations" >"$work/floor"
"$floor" one "$iterations" >"$work/floor-spread"
trapped() { awk '{ for (i = 1; i <= NF; ++i) if ($i == "trapped") print $(i + 1) }' "$1"; }
pinned=$(awk '$1 == "trigger" { print $2 }' "$work/sim")
spread=$(awk '$1 == "trigger" { print $2 }' "$work/spread")
awk -v p="$pinned" -v s="$spread" -v fp="$(trapped "$work/floor")" -v fs="$(trapped "$work/floor-spread")" 'BEGIN {
  printf "floor one trapped call: %s ns pinned, %s ns unpinned\n", fp, fs
  printf "trigger against the floor: %.2f pinned, %.2f unpinned (goal: at most 1.25)\n", p / fp, s / fs
}'
echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
exit $status
