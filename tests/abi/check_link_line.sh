#!/usr/bin/env bash
# The library's own link command names no library: libc comes from the
# driver, and the C++ runtime must not be there even for --as-needed to drop.
# usage: check_link_line.sh NINJA BUILD_DIR LIBRARY_FILE
set -u
ninja=$1 build=$2 library=$3
target=$(realpath --relative-to="$build" "$library")
link=$("$ninja" -C "$build" -t commands "$target" | tail -n 1)
case "$link" in
  *" -o $target "*) ;;
  *) echo "link line: the last command for $target is not its link: $link"; exit 1 ;;
esac
read -r -a words <<< "$link"
libraries=$(printf '%s\n' "${words[@]}" | grep -E '^-l|/lib[^/]*\.(so|a)$' | tr '\n' ' ' || true)
if [ -n "$libraries" ]; then
  echo "link line of $target names libraries: $libraries"
  exit 1
fi
echo "link line of $target: no library named"
