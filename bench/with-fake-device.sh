#!/usr/bin/env bash
# Runs a command with /dev/null standing in for /dev/watchdog, inside a
# private mount namespace: a fresh tmpfs over /dev holds the stand-in and a
# few ordinary nodes. Nothing outside the namespace is touched, and the
# command is not run unless the stand-in is in place. STAND_IN=zero puts
# /dev/zero there instead, for revozavoz-sim, whose tree may then neither
# open nor inherit the stand-in's number: /dev/null stays usable.
set -eu
me=with-fake-device
fail() { echo "$me: $*" >&2; exit 1; }

if [ "${1-}" != --inside ]; then
  [ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
  if [ "$(id -u)" -eq 0 ]; then flags=-m; else flags=-Urm; fi
  exec unshare $flags -- "$0" --inside "$(readlink /proc/self/ns/mnt)" "$@"
fi
shift
outer=$1
shift
[ "$(readlink /proc/self/ns/mnt)" != "$outer" ] || fail "not in a private mount namespace"

mount --make-rprivate /
saved=$(mktemp -d)
mkdir "$saved/dev"
mount --rbind /dev "$saved/dev"
mount -t tmpfs -o mode=755 revozavoz-dev /dev
# A fresh tmpfs is empty; anything else here would be the real /dev.
if [ "$(stat -f -c %T /dev)" != tmpfs ] || [ -n "$(ls -A /dev)" ]; then fail "/dev is not a fresh private tmpfs"; fi
for node in null zero full random urandom tty; do
  touch "/dev/$node"
  mount --bind "$saved/dev/$node" "/dev/$node"
done
for dir in pts shm; do
  [ -d "$saved/dev/$dir" ] || continue
  mkdir "/dev/$dir"
  mount --rbind "$saved/dev/$dir" "/dev/$dir"
done
ln -s /proc/self/fd /dev/fd
ln -s fd/0 /dev/stdin
ln -s fd/1 /dev/stdout
ln -s fd/2 /dev/stderr
touch /dev/watchdog
stand_in=${STAND_IN:-null}
case $stand_in in null | zero) ;; *) fail "STAND_IN is null or zero, not $stand_in" ;; esac
mount --bind "$saved/dev/$stand_in" /dev/watchdog
umount -l "$saved/dev"
rmdir "$saved/dev" "$saved"

[ -c /dev/watchdog ] || fail "/dev/watchdog is not a character device"
[ "$(stat -L -c %t:%T /dev/watchdog)" = "$(stat -L -c %t:%T "/dev/$stand_in")" ] || fail "/dev/watchdog is not /dev/$stand_in"
findmnt -n --mountpoint /dev/watchdog >/dev/null || fail "/dev/watchdog is not a bind mount"
exec "$@"
