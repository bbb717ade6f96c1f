#!/usr/bin/env bash
# Runs the built suite under load, to show that no verdict depends on the
# machine's speed: ROUNDS times each
#   hog        at -j twice the cores, beside a busy loop on every core
#   two-cores  ctest and every child pinned to CPUs 0 and 1, at -j 4
# usage: scripts/stress-suite.sh [-n ROUNDS] [-c hog|two-cores] [BUILD_DIR] [-- CTEST_ARGS...]
# Prints one line per run (configuration, round, seconds, failed tests) and
# exits 1 when any run failed; each run's output is kept in a folder it names.
set -u
cd "$(dirname "$0")/.." || exit 2
rounds=5
configs=(hog two-cores)
while getopts n:c: flag; do
  case $flag in
    n) rounds=$OPTARG ;;
    c) configs=("$OPTARG") ;;
    *) echo "usage: $0 [-n ROUNDS] [-c hog|two-cores] [BUILD_DIR] [-- CTEST_ARGS...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=build/default
if [ $# -gt 0 ] && [ "$1" != -- ]; then build=$1; shift; fi
[ "${1:-}" = -- ] && shift
[ -f "$build/CTestTestfile.cmake" ] || { echo "stress-suite: no built suite in $build" >&2; exit 2; }
cores=$(nproc)
logs=$(mktemp -d /tmp/stress-suite.XXXXXX)
hogs=()
stop_hogs() {
  [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null
  wait "${hogs[@]}" 2>/dev/null
  hogs=()
}
trap stop_hogs EXIT

status=0
echo "stress-suite: $cores cores, $rounds rounds each of ${configs[*]}; output in $logs"
for config in "${configs[@]}"; do
  for round in $(seq 1 "$rounds"); do
    case $config in
      hog)
        for cpu in $(seq 0 $((cores - 1))); do
          taskset -c "$cpu" sh -c 'while :; do :; done' &
          hogs+=($!)
        done
        run=(ctest --test-dir "$build" -j $((2 * cores)))
        ;;
      two-cores) run=(taskset -c "0,1" ctest --test-dir "$build" -j 4) ;;
      *) echo "stress-suite: unknown configuration $config" >&2; exit 2 ;;
    esac
    out=$logs/$config-$round.log
    start=$(date +%s)
    "${run[@]}" --output-on-failure "$@" >"$out" 2>&1
    result=$?
    seconds=$(($(date +%s) - start))
    stop_hogs
    summary=$(grep -E '^[0-9]+% tests passed' "$out" || echo "no summary (exit $result)")
    failed=$(sed -En 's/^[[:space:]]*[0-9]+ - (.*) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run).*/\1/p' "$out" | tr '\n' ' ')
    echo "$config round $round: ${seconds} s, $summary${failed:+; failed: $failed}"
    [ "$result" -eq 0 ] || status=1
  done
done
exit $status
