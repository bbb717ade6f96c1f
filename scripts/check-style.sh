#!/usr/bin/env bash
# Formatting (clang-format, the tree's .clang-format) over our C and C++
# files, and shellcheck over our shell scripts; fails on any finding.
#   scripts/check-style.sh           every tracked file
#   scripts/check-style.sh FILE...   only these (for instance what a branch changed)
set -eu
cd "$(dirname "$0")/.."
for tool in clang-format shellcheck; do
  command -v "$tool" >/dev/null || { echo "check-style: $tool is not installed (scripts/install-deps.sh ci)" >&2; exit 1; }
done

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files)
fi
sources=() scripts=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  case $f in
    *.c | *.h | *.cpp | *.hpp) sources+=("$f") ;;
    *.sh) scripts+=("$f") ;;
    *) head -n 1 "$f" | grep -qE '^#!.*\b(ba)?sh\b' && scripts+=("$f") ;;
  esac
done

status=0
if [ ${#sources[@]} -gt 0 ]; then
  unformatted=()
  for f in "${sources[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
  done
  if [ ${#unformatted[@]} -gt 0 ]; then
    echo "clang-format: ${#unformatted[@]} of ${#sources[@]} files differ from .clang-format (clang-format -i FILE):"
    printf '  %s\n' "${unformatted[@]}"
    status=1
  else
    echo "clang-format: ${#sources[@]} files formatted"
  fi
fi
if [ ${#scripts[@]} -gt 0 ]; then
  if shellcheck "${scripts[@]}"; then
    echo "shellcheck: ${#scripts[@]} scripts clean"
  else
    status=1
  fi
fi
exit $status
