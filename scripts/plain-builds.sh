#!/usr/bin/env bash
# Plain builds, as a distribution or an integrator makes them: no preset, only
# CMAKE_BUILD_TYPE, for gcc and clang and every build type. Each must
# configure the whole tree with no -Werror anywhere, build the library, and
# keep its ABI and link line; with --full each builds the whole tree too,
# otherwise only gcc's Release does (-O3, where g++ warns inside libstdc++).
#   scripts/plain-builds.sh [--full] [BUILD_ROOT]   (default build/plain)
set -eu
cd "$(dirname "$0")/.."
full=no
if [ "${1:-}" = --full ]; then full=yes; shift; fi
root=${1:-build/plain}
jobs=${JOBS:-$(nproc)}
failed=()

for compiler in gcc:g++ clang:clang++; do
  cc=${compiler%%:*} cxx=${compiler##*:}
  for type in Debug Release RelWithDebInfo MinSizeRel; do
    dir=$root/$cc-$type log=$root/$cc-$type.log
    mkdir -p "$root"
    start=$SECONDS
    what=library
    if [ "$full" = yes ] || [ "$cc-$type" = gcc-Release ]; then what=tree; fi
    if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
         -DCMAKE_BUILD_TYPE="$type" >"$log" 2>&1; then
      result="configure failed"
    elif ninja -C "$dir" -t commands | grep -q -- '-Werror'; then
      result="-Werror in a plain build"
    elif [ "$what" = library ] && ! cmake --build "$dir" -j "$jobs" --target revozavoz >>"$log" 2>&1; then
      result="library build failed"
    elif [ "$what" = tree ] && ! cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
      result="build failed"
    elif ! ctest --test-dir "$dir" -R '^(abi|link_line)$' --output-on-failure >>"$log" 2>&1; then
      result="ABI or link line check failed"
    else
      result=ok
    fi
    warnings=$(grep -c 'warning:' "$log" || true)
    echo "plain build $cc $type ($what): $result, $warnings warnings, $((SECONDS - start)) s"
    if [ "$result" != ok ]; then
      tail -n 30 "$log"
      failed+=("$cc-$type")
    fi
  done
done
[ ${#failed[@]} -eq 0 ] || { echo "plain builds failed: ${failed[*]}" >&2; exit 1; }
