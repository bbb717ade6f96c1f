#!/usr/bin/env bash
# What a heartbeat costs revozavoz run, from its main process and from a
# child (--notify-access=all), with /dev/null standing in for /dev/watchdog.
# usage: bench/bridge.sh [BUILD_DIR] [COUNT] [TOOL]
# TOOL is another build's revozavoz, to compare with. Fails when a heartbeat
# costs the bridge more than 25 us of CPU from either.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
count=${2:-20000}
tool=${3:-$build/tools/cli/revozavoz}
program=$build/bench/revozavoz-bridge-heartbeat
for binary in "$program" "$tool"; do
  [ -x "$binary" ] || { echo "bridge: no $binary; build first" >&2; exit 1; }
done
budget_us=25
# An older bridge without --type registers at once.
type=()
if "$tool" run --help 2>/dev/null | grep -q -- --type; then type=(--type=simple); fi
status=0
for who in main child; do
  line=$("$here/with-fake-device.sh" "$tool" run "${type[@]}" --name bench -- "$program" "$who" "$count")
  echo "$line"
  cpu=$(awk '{ print $(NF-2) }' <<<"$line")
  if ! awk -v c="$cpu" -v b="$budget_us" 'BEGIN { exit !(c <= b) }'; then
    echo "bridge: $who: $cpu us of the bridge's CPU per heartbeat, over the budget of $budget_us us" >&2
    status=1
  fi
done
exit $status
