#!/usr/bin/env bash
# clang-tidy (.clang-tidy) and cppcheck over every file of ours in a build's
# compile database; fails on any finding.
# usage: scripts/static-analysis.sh [BUILD_DIR]   (default build/default)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/default}
[ -f "$build/compile_commands.json" ] || { echo "static-analysis: no $build/compile_commands.json; configure first" >&2; exit 1; }
jobs=$(nproc)
status=0
ours="$PWD/(src|include|emulator|tools|tests|bench|fuzz|examples)/"

echo "clang-tidy: $(clang-tidy --version | sed -n 's/.*LLVM version //p')"
if ! run-clang-tidy -p "$build" -quiet -j "$jobs" "$ours" >"$build/clang-tidy.log" 2>&1; then
  grep -E -A3 '(warning|error):' "$build/clang-tidy.log" || tail -20 "$build/clang-tidy.log"
  status=1
fi

# Suppressed: constParameterCallback (callbacks keep their library's
# signature), unusedStructMember (cppcheck 2.10 does not see structured
# bindings), useStlAlgorithm (taste), unusedAllocatedMemory in the allocation
# guard's own test (the allocations are what it counts), and
# knownConditionTrueFalse in the seccomp listener (its architecture constant
# is 0 only on the architecture cppcheck configures).
echo "cppcheck: $(cppcheck --version)"
cppcheck --project="$build/compile_commands.json" --library=googletest \
  --enable=warning,performance,portability,style --inline-suppr --quiet -j "$jobs" \
  --error-exitcode=1 "-i$PWD/build" \
  --suppress=missingIncludeSystem --suppress=unmatchedSuppression \
  --suppress=constParameterCallback --suppress=unusedStructMember \
  --suppress=useStlAlgorithm \
  --suppress=unusedAllocatedMemory:tests/unit/allocation_guard_test.cpp \
  --suppress=knownConditionTrueFalse:emulator/src/seccomp_listener.cpp || status=1

[ $status -eq 0 ] && echo "static analysis: clean"
exit $status
