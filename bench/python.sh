#!/usr/bin/env bash
# A trigger from Python beside the C call, on one CPU, with /dev/null standing
# in for /dev/watchdog: the C library's own benchmark, then the binding's
# probe (a hand-written ctypes call and Registration.trigger).
# usage: bench/python.sh [BUILD_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
python=${PYTHON:-/usr/bin/python3}
[ -x "$build/bench/revozavoz-bench" ] || { echo "python: no $build/bench/revozavoz-bench; build first" >&2; exit 1; }
export REVOZAVOZ_LIBRARY=${REVOZAVOZ_LIBRARY:-$build/src/revozavoz.so.1}
export PYTHONPATH=$here/../bindings/python${PYTHONPATH:+:$PYTHONPATH}
export PYTHONDONTWRITEBYTECODE=1
cpu=${CPU:-$(( $(nproc) - 1 ))}
c=$(taskset -c "$cpu" "$here/with-fake-device.sh" "$build/bench/revozavoz-bench" \
      --benchmark_filter='^trigger/(bare|library)$' --benchmark_repetitions=20 --benchmark_min_time=0.1 \
      --benchmark_display_aggregates_only=true 2>/dev/null | awk '$1 == "trigger" { print $2, $3 }')
[ -n "$c" ] || { echo "python: the C benchmark gave no trigger figures" >&2; exit 1; }
read -r bare library <<<"$c"
taskset -c "$cpu" "$here/with-fake-device.sh" "$python" "$here/python_probe.py" --time \
  --bare-ns "$bare" --c-ns "$library"
