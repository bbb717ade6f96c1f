#!/usr/bin/env bash
# A trigger through the Rust binding against the C call, with /dev/null
# standing in for /dev/watchdog: times (the fastest of 20 runs, pinned to one
# CPU), then the system calls of 1000 triggers under strace, which must be
# exactly 1000 write(2) of "trigger" and nothing else.
# usage: bench/rust.sh [BUILD_DIR] [--syscalls]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/default}" && pwd)
only_syscalls=${2-}
cargo=${CARGO:-$(command -v cargo || echo "$HOME/.cargo/bin/cargo")}
[ -x "$cargo" ] || { echo "rust: no cargo on PATH or in ~/.cargo/bin" >&2; exit 1; }
[ -e "$build/src/revozavoz.so.1" ] || { echo "rust: no $build/src/revozavoz.so.1; build first" >&2; exit 1; }
command -v strace >/dev/null || { echo "rust: strace is not installed" >&2; exit 1; }
export CARGO_TARGET_DIR=${CARGO_TARGET_DIR:-$build/cargo/target} CARGO_HOME=${CARGO_HOME:-$build/cargo/home}
export REVOZAVOZ_LIB_DIR=$build/src LD_LIBRARY_PATH=$build/src${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cargo" bench --frozen --no-run --message-format=json --manifest-path "$here/../bindings/rust/Cargo.toml" \
  > "$work/artifacts"
program=$(grep '"name":"trigger"' "$work/artifacts" | grep -o '"executable":"[^"]*"' | cut -d'"' -f4)
[ -x "$program" ] || { echo "rust: cargo built no trigger benchmark" >&2; exit 1; }

if [ "$only_syscalls" != --syscalls ]; then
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
