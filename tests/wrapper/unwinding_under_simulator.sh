#!/usr/bin/env bash
# The C++ wrapper's unwinding rule as the watchdog sees it: runs
# unwinding_client under revozavoz-sim and reads, per client, whether its
# close came after a release.
#   unwinding_under_simulator.sh SIM CLIENT
set -u
sim=$1 client=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$sim" --json --allow-close --log "$work/log" -- "$client" >"$work/out" 2>&1
status=$?
if [ "$status" -eq 1 ] && grep -q "emulator unavailable" "$work/out" && [ "${REVOZAVOZ_REQUIRE_EMULATOR:-}" != 1 ]; then
  cat "$work/out"
  exit 77
fi
fail=0
[ "$status" -eq 0 ] || { echo "unwinding: revozavoz-sim exited $status: $(cat "$work/out")"; fail=1; }
for want in ended-normally:true unwound:false made-while-unwinding:true moved-into-failing-scope:false \
            moved-while-unwinding:true; do
  name=${want%:*} released=${want#*:}
  got=$(grep -F "\"event\":\"close\"" "$work/log" | grep -F "\"name\":\"$name\"" | sed -n 's/.*"released":\([a-z]*\).*/\1/p')
  [ "$got" = "$released" ] || { echo "unwinding: $name: released [$got], want [$released]"; fail=1; }
done
if [ "$fail" = 0 ]; then echo "unwinding: ok"; else cat "$work/log"; fi
exit "$fail"
