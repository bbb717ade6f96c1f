#!/usr/bin/env bash
# Lints the staged pages as they will be installed, follows every .so link,
# and checks that each library page has every section a reader looks for.
set -u
shopt -s nullglob
mandoc=$1
dir=$2
with_sim=${3:-}
cd "$dir" || exit 1
fail=0

required="NAME SYNOPSIS DESCRIPTION RETURN_VALUE ERRORS NOTES FILES EXAMPLES SEE_ALSO"
expected="man1/revozavoz.1 ${with_sim:+man1/revozavoz-sim.1 man1/revozavoz-example-daemon.1} man3/revozavoz.3 man3/watchdog_register.3
  man3/watchdog_get_fd.3 man3/watchdog_release.3 man3/watchdog_settimeout.3 man3/watchdog_trigger.3
  man3/watchdog_wait.3 man3/watchdog_poll.3 man3/watchdog_init_start.3 man3/watchdog_init_done.3
  man3/watchdog_announce.3 man3/watchdog_strerror.3"
for page in $expected; do
  [ -f "$page" ] || { echo "missing page: $page"; fail=1; }
done

for page in man1/*.1 man3/*.3; do
  if link=$(sed -n '1s/^\.so //p' "$page") && [ -n "$link" ]; then
    [ "$(wc -l < "$page")" -eq 1 ] || { echo "$page: a link page holds more than its .so line"; fail=1; }
    [ -f "$link" ] || { echo "$page: links to missing $link"; fail=1; }
    continue
  fi
  out=$("$mandoc" -T lint -W warning "$page" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    echo "$page: mandoc -T lint (exit $status):"; echo "$out"; fail=1
  fi
  case "$page" in man3/*)
    for section in $required; do
      grep -qx "\.SH \"\{0,1\}${section//_/ }\"\{0,1\}" "$page" || { echo "$page: no $section section"; fail=1; }
    done
  esac
done

[ "$fail" = 0 ] && echo "man pages: ok"
exit "$fail"
