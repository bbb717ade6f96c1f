#!/usr/bin/env bash
# A path that reaches the machine's real node some other way than its own
# name (here a symbolic link) is answered by the emulated device all the same.
# The real node is /dev/zero bound over /dev/watchdog in a private mount
# namespace: had the open reached it, the program's commands would vanish
# there and the simulator would log no connection.
set -u
sim=$1
fake_device=$2
if ! unshare -m true 2>/dev/null && ! unshare -Urm true 2>/dev/null; then
  [ "${REVOZAVOZ_REQUIRE_EMULATOR-}" = 1 ] && { echo "no private mount namespace here"; exit 1; }
  echo "skipped: no private mount namespace here"; exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s /dev/watchdog "$dir/link"
# Not a shell: its redirection would copy the descriptor out of the device's range.
client='import os, sys; fd = os.open(sys.argv[1], os.O_RDWR); os.write(fd, b"register linked"); os.write(fd, b"release")'
log=$(STAND_IN=zero "$fake_device" "$sim" --json -- python3 -c "$client" "$dir/link" 2>&1)
status=$?
echo "$log"
[ "$status" = 0 ] || { echo "FAIL: exit status $status"; exit 1; }
echo "$log" | grep -q '"event":"register".*"name":"linked"' || { echo "FAIL: the open through the link reached the real node"; exit 1; }
echo "ok: the link led to the emulated device"
