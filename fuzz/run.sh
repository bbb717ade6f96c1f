#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from its committed seeds (in a
# scratch copy, so the corpus in git stays as it is). A crash leaves its
# input in BUILD_DIR/findings/ and fails the run.
# usage: fuzz/run.sh [SECONDS] [BUILD_DIR]   (default 60, build/fuzz)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
build=${2:-$here/../build/fuzz}
findings=$build/findings
status=0
for target in library_operations sim_command_parser; do
  program=$build/fuzz/fuzz-${target//_/-}
  [ -x "$program" ] || { echo "fuzz: no $program; cmake --preset fuzz && cmake --build --preset fuzz" >&2; exit 1; }
  work=$(mktemp -d)
  cp "$here/corpus/$target"/* "$work/"
  mkdir -p "$findings"
  echo "== $target: ${seconds}s"
  # Inputs longer than this only repeat steps; a wait that blocks is a bug.
  if ! "$program" -max_total_time="$seconds" -max_len=512 -timeout=10 -rss_limit_mb=4096 \
        -artifact_prefix="$findings/$target-" -print_final_stats=1 "$work" 2>"$work.log"; then
    tail -40 "$work.log"
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done)' "$work.log" || tail -3 "$work.log"
  fi
  rm -rf "$work" "$work.log"
done
exit $status
