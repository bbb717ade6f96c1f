#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
