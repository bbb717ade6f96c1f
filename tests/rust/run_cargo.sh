#!/usr/bin/env bash
# One cargo step of the Rust binding for CTest, offline and inside the build
# tree (CARGO_HOME, CARGO_TARGET_DIR and the library's paths come from CTest).
# usage: run_cargo.sh example|test|doc|clippy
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
  *) echo "usage: $0 example|test|doc|clippy" >&2; exit 2 ;;
esac
