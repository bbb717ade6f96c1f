#!/usr/bin/env bash
# A trigger through the Rust binding against the C call, with /dev/null
# standing in for /dev/watchdog: times (the fastest of 20 runs, pinned to one
# CPU), then the budgets: the system calls of 1000 triggers under strace must
# be exactly 1000 write(2) of "trigger", and under callgrind a trigger through
# the binding may take no more user-space instructions than the C call.
# usage: bench/rust.sh [BUILD_DIR] [--budgets]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/default}" && pwd)
only_budgets=${2-}
cargo=${CARGO:-$(command -v cargo || echo "$HOME/.cargo/bin/cargo")}
[ -x "$cargo" ] || { echo "rust: no cargo on PATH or in ~/.cargo/bin" >&2; exit 1; }
[ -e "$build/src/revozavoz.so.1" ] || { echo "rust: no $build/src/revozavoz.so.1; build first" >&2; exit 1; }
for tool in strace valgrind; do
  command -v $tool >/dev/null || { echo "rust: $tool is not installed" >&2; exit 1; }
done
export CARGO_TARGET_DIR=${CARGO_TARGET_DIR:-$build/cargo/target} CARGO_HOME=${CARGO_HOME:-$build/cargo/home}
export REVOZAVOZ_LIB_DIR=$build/src LD_LIBRARY_PATH=$build/src${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cargo" bench --frozen --no-run --message-format=json --manifest-path "$here/../bindings/rust/Cargo.toml" \
  > "$work/artifacts"
program=$(grep '"name":"trigger"' "$work/artifacts" | grep -o '"executable":"[^"]*"' | cut -d'"' -f4)
[ -x "$program" ] || { echo "rust: cargo built no trigger benchmark" >&2; exit 1; }

if [ "$only_budgets" != --budgets ]; then
  taskset -c "$(( $(nproc) - 1 ))" "$here/with-fake-device.sh" "$program"
  echo
fi

count=1000
"$here/with-fake-device.sh" strace -qq -o "$work/trace" "$program" --count "$count"
awk -v expected="$count" '
  /^write\(-1, "begin rust trigger"/ { inside = 1; next }
  /^write\(-1, "end rust trigger"/   { inside = 0; done = 1; next }
  inside { calls++; if ($0 ~ /^write\([0-9]+, "trigger", 7\) += 7$/) writes++; else other[$0] = 1 }
  END {
    printf "rust trigger: %d triggers, %d system calls, %d of them write(2) of \"trigger\"\n", expected, calls, writes
    for (line in other) print "  other: " line
    exit !(done && calls == expected && writes == expected)
  }' "$work/trace"

# Each loop is a function of its own in the benchmark; callgrind counts it alone.
per_trigger() {
  "$here/with-fake-device.sh" valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$1" \
    --callgrind-out-file="$work/$1.out" "$program" --count "$count" >"$work/$1.log" 2>&1 \
    || { cat "$work/$1.log" >&2; exit 1; }
  total=$(sed -n 's/^totals: //p' "$work/$1.out")
  [ -n "$total" ] || { echo "rust: callgrind counted nothing in $1" >&2; exit 1; }
  echo $(( (total + count / 2) / count ))
}
binding=$(per_trigger rust_binding_triggers)
c_call=$(per_trigger rust_c_call_triggers)
echo "instructions per trigger: Registration::trigger $binding, C call (watchdog_trigger) $c_call"
[ "$binding" -le "$c_call" ] || { echo "rust: the binding adds instructions to a trigger" >&2; exit 1; }
