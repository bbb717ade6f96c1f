#!/usr/bin/env bash
# Times every operation against its baselines and checks the time and
# system-call budgets, with /dev/null standing in for /dev/watchdog.
# usage: bench/run.sh [BUILD_DIR] [BENCHMARK_OPTION...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
[ $# -gt 0 ] && shift
for program in revozavoz-bench revozavoz-probe; do
  [ -x "$build/bench/$program" ] || { echo "run: no $build/bench/$program; build first" >&2; exit 1; }
done
common=(--benchmark_repetitions=20 --benchmark_min_time=0.1
        --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true)
status=0
# Single-threaded comparisons on one CPU, so no migration lands on one side
# only; the scaling run needs them all.
cpu=$(( $(nproc) - 1 ))
taskset -c "$cpu" "$here/with-fake-device.sh" "$build/bench/revozavoz-bench" \
  --benchmark_filter=-trigger_threads "${common[@]}" "$@" || status=1
"$here/with-fake-device.sh" "$build/bench/revozavoz-bench" \
  --benchmark_filter=trigger_threads "${common[@]}" "$@" || status=1
echo
"$here/syscalls.sh" "$build/bench/revozavoz-probe" || status=1
exit $status
