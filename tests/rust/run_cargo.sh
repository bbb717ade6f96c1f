#!/usr/bin/env bash
# One cargo step of the Rust binding for CTest, offline and inside the build
# tree (CARGO_HOME, CARGO_TARGET_DIR and the library's paths come from CTest).
# usage: run_cargo.sh example|test|doc|clippy|installed
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
crate=$source_dir/bindings/rust/Cargo.toml
example=$source_dir/examples/watched_daemon_rs/Cargo.toml
cargo=${CARGO:?CARGO names no cargo}
# cargo finds its subcommands (clippy) beside itself.
PATH=$(dirname "$cargo"):$PATH
case ${1-} in
  example) exec "$cargo" build --frozen --release --manifest-path "$example" ;;
  test) exec "$cargo" test --frozen --manifest-path "$crate" ;;
  doc) RUSTDOCFLAGS="-D warnings" exec "$cargo" doc --frozen --no-deps --manifest-path "$crate" ;;
  clippy)
    "$cargo" clippy --version >/dev/null 2>&1 || { echo "rust: clippy is not installed: skipped"; exit 77; }
    "$cargo" clippy --frozen --all-targets --manifest-path "$crate" -- -D warnings
    exec "$cargo" clippy --frozen --all-targets --manifest-path "$example" -- -D warnings ;;
  installed)
    # The example as a user builds it: against an install, found through
    # revozavoz.pc alone, in a target directory of its own.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    "${CMAKE:-cmake}" --install "${REVOZAVOZ_BUILD_DIR:?}" --prefix "$work/prefix" > "$work/install.log" ||
      { cat "$work/install.log"; exit 1; }
    PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name revozavoz.pc)")
    libdir=$(PKG_CONFIG_PATH=$PKG_CONFIG_PATH pkg-config --variable=libdir revozavoz)
    env -u REVOZAVOZ_LIB_DIR -u LD_LIBRARY_PATH PKG_CONFIG_PATH="$PKG_CONFIG_PATH" \
      CARGO_TARGET_DIR="$CARGO_TARGET_DIR/installed" "$cargo" build --frozen --release --manifest-path "$example"
    daemon=$CARGO_TARGET_DIR/installed/release/watched_daemon_rs
    readelf -d "$daemon" | grep -q 'NEEDED.*\[revozavoz\.so\.1\]' ||
      { echo "rust: the example does not need revozavoz.so.1"; readelf -d "$daemon" | grep NEEDED; exit 1; }
    # The prefix is no folder of the loader's: the build gave the program a
    # run path to it, so it starts without LD_LIBRARY_PATH.
    readelf -d "$daemon" | grep -E 'RUNPATH|RPATH' | grep -qF "[$libdir]" ||
      { echo "rust: the example has no run path to $libdir"; readelf -d "$daemon" | grep -E 'RUNPATH|RPATH'; exit 1; }
    # It runs on the installed library and reaches the device, which refuses it.
    # The log goes to a file: on stderr its lines could fall between the
    # pieces of the example's own message.
    said=$(env -u LD_LIBRARY_PATH "${REVOZAVOZ_SIM:?}" --log "$work/sim.log" --refuse-open=EACCES -- "$daemon" 2>&1 >/dev/null |
      grep '^watched_daemon_rs:')
    want="watched_daemon_rs: register: Unable to open ZAZ watchdog device. Perhaps already registered. (Permission denied (os error 13))"
    [ "$said" = "$want" ] || { echo "rust: the installed example said: $said"; exit 1; }
    echo "rust: the example built against the install in $work/prefix and ran on it" ;;
  *) echo "usage: $0 example|test|doc|clippy|installed" >&2; exit 2 ;;
esac
