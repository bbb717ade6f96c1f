#!/usr/bin/env bash
# System calls per call of every operation beside the bare system calls that
# carry the same bytes, counted by strace between the probe's markers.
# Fails when an operation makes more system calls than its bare calls.
# usage: bench/syscalls.sh PATH/TO/revozavoz-probe
set -eu
here=$(cd "$(dirname "$0")" && pwd)
probe=${1:?usage: $0 PATH/TO/revozavoz-probe}
command -v strace >/dev/null || { echo "syscalls: strace is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$here/with-fake-device.sh" strace -qq -o "$work/trace" "$probe" --iterations 1 >/dev/null

# One line per variant: NAME COUNT CALL...
awk '
  /^write\(-1, "begin / { name = $3; gsub(/[",]/, "", name); calls = ""; n = 0; inside = 1; next }
  /^write\(-1, "end /   { print name, n, calls; inside = 0; next }
  inside { sub(/\(.*/, ""); calls = calls " " $0; n++ }
' "$work/trace" > "$work/counts"

awk -v table="$work/counts" '
  BEGIN {
    while ((getline line < table) > 0) {
      split(line, f, " "); split(f[1], p, "/")
      if (!(p[1] in seen)) { order[++ops] = p[1]; seen[p[1]] = 1 }
      count[f[1]] = f[2]; sub(/^[^ ]+ [^ ]+ ?/, "", line); calls[f[1]] = line
    }
    printf "%-11s %5s %8s %8s  %s\n", "operation", "bare", "library", "dprintf", "library calls"
    status = 0
    for (i = 1; i <= ops; i++) {
      op = order[i]; bare = count[op "/bare"]; lib = count[op "/library"]
      fmt = (op "/dprintf") in count ? count[op "/dprintf"] : "-"
      verdict = ""
      if (lib == "" || bare == "") { verdict = "  MISSING"; status = 1 }
      else if (lib + 0 > bare + 0) { verdict = "  MORE THAN BARE"; status = 1 }
      printf "%-11s %5s %8s %8s  %s%s\n", op, bare, lib, fmt, calls[op "/library"], verdict
    }
    if (ops == 0) { print "syscalls: no counts found in the trace"; status = 1 }
    exit status
  }'
