#!/usr/bin/env bash
# User-space instructions per call of every operation, beside the bare system
# calls that carry the same bytes and the same command through dprintf,
# counted by callgrind on /dev/null standing in for /dev/watchdog.
# Fails when an operation rises more than 10% above the committed baseline.
# usage: bench/instructions.sh PATH/TO/revozavoz-probe BASELINE [--update]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
probe=${1:?usage: $0 PATH/TO/revozavoz-probe BASELINE [--update]}
baseline=${2:?usage: $0 PATH/TO/revozavoz-probe BASELINE [--update]}
update=${3-}
tolerance=10
command -v valgrind >/dev/null || { echo "instructions: valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

iterations=1000
"$here/with-fake-device.sh" valgrind --tool=callgrind --collect-atstart=no \
  --callgrind-out-file="$work/callgrind.out" "$probe" --iterations "$iterations" \
  >"$work/probe.log" 2>&1 || { cat "$work/probe.log" >&2; exit 1; }

# Each dump of the probe holds one variant: NAME INSTRUCTIONS-PER-CALL.
find "$work" -maxdepth 1 -name 'callgrind.out.*' | sort -V | while read -r dump; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
  total=$(sed -n 's/^totals: //p' "$dump")
  [ -n "$name" ] && [ -n "$total" ] && echo "$name $(( (total + iterations / 2) / iterations ))"
done > "$work/counts"
[ -s "$work/counts" ] || { echo "instructions: callgrind wrote no counts" >&2; exit 1; }

if [ "$update" = --update ]; then
  {
    echo "# Library instructions per call: callgrind, RelWithDebInfo build, revozavoz-probe."
    echo "# Regenerate with: bench/instructions.sh build/default/bench/revozavoz-probe bench/instructions.baseline --update"
    awk '{ split($1, p, "/"); if (p[2] == "library") print p[1], $2 }' "$work/counts"
  } > "$baseline"
  echo "instructions: wrote $baseline"
fi

awk -v counts="$work/counts" -v tolerance="$tolerance" '
  /^#/ || NF == 0 { next }
  { base[$1] = $2; order[++ops] = $1 }
  END {
    while ((getline line < counts) > 0) { split(line, f, " "); n[f[1]] = f[2] }
    printf "%-11s %6s %8s %8s %9s %7s\n", "operation", "bare", "library", "dprintf", "baseline", "limit"
    status = 0
    for (i = 1; i <= ops; i++) {
      op = order[i]; lib = n[op "/library"]; limit = int(base[op] * (100 + tolerance) / 100)
      fmt = (op "/dprintf") in n ? n[op "/dprintf"] : "-"
      verdict = ""
      if (lib == "") { verdict = "  MISSING"; status = 1 }
      else if (lib + 0 > limit) { verdict = "  OVER BUDGET"; status = 1 }
      printf "%-11s %6s %8s %8s %9s %7s%s\n", op, n[op "/bare"], lib, fmt, base[op], limit, verdict
    }
    if (ops == 0) { print "instructions: the baseline is empty"; status = 1 }
    exit status
  }' "$baseline"
