#!/usr/bin/env bash
# The fleet under revozavoz-sim: 1,000 clients, 50 ms timeouts, a trigger
# every 17 ms, for 10 s; every tenth client stalls once. Fails when there is
# a false expiry or the p99 of pings or expiry reports is over 2 ms late.
# Then the same fleet against revozavoz-notify-floor, and the ratios.
# usage: bench/fleet.sh [BUILD_DIR] [CLIENTS SECONDS TIMEOUT_MS PERIOD_MS PING_MS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
[ $# -gt 0 ] && shift
clients=${1:-1000} seconds=${2:-10} timeout=${3:-50} period=${4:-17} ping=${5:-10}
for program in tools/sim/revozavoz-sim bench/revozavoz-fleet bench/revozavoz-notify-floor; do
  [ -x "$build/$program" ] || { echo "fleet: no $build/$program; build first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fraction=$(awk -v p="$ping" -v t="$timeout" 'BEGIN { printf "%.6f", p / t }')
# On a shared machine the simulator's one thread is preempted now and then
# for several milliseconds; as root it runs at a real-time priority (the
# clients do not). FLEET_PRIORITY=normal measures without.
sim=("$build/tools/sim/revozavoz-sim") program=("$build/bench/revozavoz-fleet")
floor=("$build/bench/revozavoz-notify-floor")
if [ "${FLEET_PRIORITY:-rt}" = rt ] && [ "$(id -u)" = 0 ] && command -v chrt >/dev/null; then
  sim=(chrt -f 10 "${sim[@]}") program=(chrt -o 0 "${program[@]}")
  echo "fleet: revozavoz-sim at SCHED_FIFO 10"
fi
"${sim[@]}" --unit=ms --ping="$fraction" --json --log="$work/log" -- \
  "${program[@]}" run "$work/out" "$clients" "$seconds" "$timeout" "$period" "$ping" || {
  status=$?
  # 3: something expired, which the stalled clients are meant to do.
  [ "$status" -eq 3 ] || { echo "fleet: revozavoz-sim exited $status" >&2; exit 1; }
}
status=0
"$build/bench/revozavoz-fleet" report "$work/log" "$work/out" | tee "$work/report" || status=$?
# The floor: the same fleet against a supervisor that only answers, right after.
"${floor[@]}" fleet "$clients" "$seconds" "$period" "$ping" | tee "$work/floor"
awk '
  FNR == NR && /^triggers / { sub(/^\(/, "", $6); sim_rate = $6 + 0 }
  FNR == NR && /^ping late / { for (i = 1; i <= NF; ++i) if ($i == "p99") sim_p99 = $(i + 1) }
  FNR != NR && /^trigger call / { sub(/^\(/, "", $4); floor_rate = $4 + 0 }
  FNR != NR && /^event byte late / { for (i = 1; i <= NF; ++i) if ($i == "p99") floor_p99 = $(i + 1) }
  END {
    if (floor_rate > 0 && floor_p99 > 0)
      printf "against the floor   throughput %.2f, event byte late p99 %.2f (goals: 1.00, at most 1.50)\n",
             sim_rate / floor_rate, sim_p99 / floor_p99
  }' "$work/report" "$work/floor"
echo "load average        $(cut -d" " -f1-3 /proc/loadavg)"
exit "$status"
