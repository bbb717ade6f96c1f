#!/usr/bin/env bash
# Each device subcommand of revozavoz under revozavoz-sim, as a user would
# try them: exit status, the line on stderr, and what the simulator saw.
# CASES=devices or CASES=run runs only those; RUNNER names the emulator that
# runs a cross build's tool, if any.
set -u
tool=$1 sim=$2 notifier=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# expect STATUS PATTERN-IN-LOG [SIM-OPTION...] -- TOOL-ARGS...
expect() {
  local want=$1 pattern=$2 status
  shift 2
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  "$sim" --log "$work/log" "${options[@]}" -- "$tool" "$@" > "$work/out" 2> "$work/err"
  status=$?
  if [ "$status" -ne "$want" ]; then
    echo "revozavoz $*: exit $status, want $want"; cat "$work/err"; fail=1
  fi
  if ! grep -Eq "$pattern" "$work/log"; then
    echo "revozavoz $*: the simulator's log lacks /$pattern/:"; cat "$work/log"; fail=1
  fi
}

cases=${CASES:-devices run}
if [[ " $cases " == *" devices "* ]]; then
expect 0 'init-start 0' -- init-start 0
expect 0 'init-done' -- init-done
expect 0 '"backup"' -- announce backup 30
grep -q "timeout 30 s" "$work/log" || { echo "announce: no timeout: $(cat "$work/log")"; fail=1; }
expect 0 'open' -- check
grep -q '^/dev/watchdog is usable' "$work/out" || { echo "check: $(cat "$work/out")"; fail=1; }
expect 1 '.' --node misc -- check
grep -q "kernel's standard watchdog" "$work/err" || { echo "check on misc: $(cat "$work/err")"; fail=1; }
if grep -q 'open' "$work/log"; then echo "check opened a node of major 10: $(cat "$work/log")"; fail=1; fi
expect 1 '.' --refuse-open EACCES -- init-done
grep -qx 'revozavoz: init-done: Unable to open ZAZ watchdog device. Perhaps already registered. (cannot open /dev/watchdog: Permission denied)' "$work/err" ||
  { echo "init-done refused: $(cat "$work/err")"; fail=1; }
fi

if [[ " $cases " == *" run "* ]]; then
if [ -n "${RUNNER:-}" ] && "$sim" -- "$tool" run --name probe -- "$notifier" exit 0 2>&1 |
     grep -q 'run: cannot set up: Invalid argument'; then
  echo "skipped: $RUNNER refuses PR_SET_CHILD_SUBREAPER, which revozavoz run needs"
  exit 77
fi
expect 0 '"svc".*release' -- run --name svc --timeout 5 --verbose -- "$notifier" send "READY=1
WATCHDOG=1" send WATCHDOG=1 exit 0
[ "$(grep -c 'trigger #' "$work/log")" -eq 2 ] || { echo "run: want 2 triggers: $(cat "$work/log")"; fail=1; }
grep -q 'svc: ready' "$work/err" || { echo "run: READY=1 not logged: $(cat "$work/err")"; fail=1; }
fi

[ "$fail" = 0 ] && echo "revozavoz under revozavoz-sim: ok"
exit "$fail"
