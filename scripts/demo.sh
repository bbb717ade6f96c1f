#!/usr/bin/env bash
# The main job: builds what is needed and runs the example daemon under the
# simulator, in milliseconds. It registers, triggers on every ping, stalls
# after three seconds and expires; the simulated reset then ends the run.
# Exit 0 when all of that was seen, non-zero otherwise.
#   scripts/demo.sh              install, configure, build, run
#   scripts/demo.sh --built DIR  run from an existing build tree (the tests do);
#                                exit 77 where the emulator cannot run, unless
#                                REVOZAVOZ_REQUIRE_EMULATOR=1
set -eu
cd "$(dirname "$0")/.."

if [ "${1:-}" = --built ]; then
  bin=$2
else
  bin=build/demo
  scripts/install-deps.sh demo
  build_log=$(mktemp)
  trap 'rm -f "$build_log"' EXIT
  echo "demo: configuring and building (output in case of failure only)"
  if ! { cmake --preset demo && cmake --build --preset demo -j "$(nproc)" --target revozavoz-sim watched_daemon; } \
      >"$build_log" 2>&1; then
    cat "$build_log" >&2
    echo "demo: the build failed" >&2
    exit 1
  fi
fi

log=$(mktemp)
trap 'rm -f "$log" ${build_log:+"$build_log"}' EXIT
echo "demo: revozavoz-sim --unit=ms --on-expire=reset -- watched_daemon --name demo --timeout 500 --stall-after 3"
echo
set +e
"$bin/tools/sim/revozavoz-sim" --unit=ms --on-expire=reset -- \
  "$bin/examples/watched_daemon" --name demo --timeout 500 --stall-after 3 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
echo

if [ "${1:-}" = --built ] && [ "$status" -eq 1 ] && grep -q "emulator unavailable" "$log" &&
   [ "${REVOZAVOZ_REQUIRE_EMULATOR:-}" != 1 ]; then
  exit 77
fi
missing=()
for what in '"demo"  register' '"demo"  ping' '"demo"  trigger' 'EXPIRED: no trigger' 'RESET' 'summary: 1 client'; do
  grep -qF "$what" "$log" || missing+=("$what")
done
if [ "$status" -ne 3 ] || [ ${#missing[@]} -ne 0 ]; then
  echo "demo: not as expected: revozavoz-sim exited $status (3 expected)${missing:+; missing: ${missing[*]}}" >&2
  exit 1
fi
echo "demo: as expected: the daemon triggered on every ping, stalled, and expired (revozavoz-sim exit 3)"
