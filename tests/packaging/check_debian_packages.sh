#!/usr/bin/env bash
# cpack -G DEB and -G TGZ from a tree configured as a distribution would
# (prefix /usr, Release, no tests): the four Debian packages and the
# archive exist for the target's architecture, lintian finds nothing that is
# not overridden with a reason, and the packages unpacked into a scratch
# root hold the archive's files and run there.
#   check_debian_packages.sh SOURCE_DIR CC CXX [TOOLCHAIN_FILE]
set -u
source_dir=$1 cc=$2 cxx=$3 toolchain=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
problem() { echo "packages: $*"; fail=1; }
if [ -n "$toolchain" ]; then
  compilers=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
else
  compilers=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")
fi
build=$work/build
if ! { cmake -S "$source_dir" -B "$build" -G Ninja "${compilers[@]}" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DREVOZAVOZ_BUILD_BENCHMARKS=OFF >"$work/log" 2>&1 &&
       cmake --build "$build" -j 4 >>"$work/log" 2>&1 &&
       (cd "$build" && cpack -G "DEB;TGZ") >>"$work/log" 2>&1; }; then
  tail -n 30 "$work/log"
  echo "packages: configure, build or cpack failed"
  exit 1
fi

# The target's architecture, from the compiler the tree was built with.
compiler=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$compiler" ] || compiler=$cc  # a toolchain file may keep it out of the cache
arch=$(dpkg-architecture -t "$("$compiler" -dumpmachine)" -qDEB_HOST_ARCH 2>/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
library=$build/revozavoz1_${version}-1_$arch.deb
development=$build/revozavoz-dev_${version}-1_$arch.deb
tools=$build/revozavoz_${version}-1_$arch.deb
examples=$build/revozavoz-examples_${version}-1_$arch.deb
archive=$build/revozavoz-$version-$arch.tar.gz
made() { find "$build" -maxdepth 1 \( -name '*.deb' -o -name '*.tar.gz' \) -printf '%f ' | sort; }
debs=("$library" "$development" "$tools" "$examples")
for file in "${debs[@]}" "$archive"; do
  [ -f "$file" ] || problem "no $(basename "$file") (made: $(made))"
done
[ "$fail" = 0 ] || exit 1

for deb in "${debs[@]}"; do
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || problem "$(basename "$deb"): Architecture $(dpkg-deb -f "$deb" Architecture)"
done
depends_on_library="revozavoz1 (= $version-1)"
for deb in "$development" "$tools" "$examples"; do
  case "$(dpkg-deb -f "$deb" Depends)" in
    *"$depends_on_library"*) ;;
    *) problem "$(basename "$deb"): Depends is [$(dpkg-deb -f "$deb" Depends)], not on $depends_on_library" ;;
  esac
done
dpkg-deb -e "$library" "$work/control"
[ "$(cat "$work/control/shlibs" 2>/dev/null)" = "revozavoz 1 revozavoz1 (>= $version)" ] ||
  problem "revozavoz1: shlibs is [$(cat "$work/control/shlibs" 2>/dev/null)]"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" 2>/dev/null || problem "revozavoz1: no ldconfig trigger"

# lintian: errors and warnings only where an override gives the reason.
lintian --no-tag-display-limit "${debs[@]}" >"$work/lintian" 2>&1
findings=$(grep -E '^[EW]: ' "$work/lintian")
[ -z "$findings" ] || problem "lintian: $findings"

# Unpacked into a scratch root: the archive's files, compressed pages and
# Debian's own documentation files aside (the project's examples are the
# archive's too), and the library's ELF machine is the target's.
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' |
  grep -v -E '^usr/share/(lintian/|doc/[^/]+/(copyright|changelog\.Debian(\.gz)?)$)' |
  sed 's|\.gz$||' | sort) >"$work/deb.files"
tar -tzf "$archive" | grep -v '/$' | sed 's|^[^/]*/||' | sort >"$work/tgz.files"
diff -u "$work/tgz.files" "$work/deb.files" >"$work/diff" || problem "the packages and the archive differ: $(cat "$work/diff")"
# Each package's copyright file is machine-readable, says MIT, and holds the
# LICENSE file's terms word for word.
terms=$(sed -n '/^Permission/,$p' "$source_dir/LICENSE")
for deb in "${debs[@]}"; do
  copyright=$root/usr/share/doc/$(dpkg-deb -f "$deb" Package)/copyright
  head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    problem "$(basename "$deb"): copyright is not in the machine-readable format"
  grep -qx 'License: MIT' "$copyright" || problem "$(basename "$deb"): copyright says no License: MIT"
  # The indented lines after the first License: MIT are the stand-alone licence.
  text=$(awk 'found && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print } /^License: MIT$/ { found = 1 }' "$copyright")
  [ "$text" = "$terms" ] || problem "$(basename "$deb"): copyright's licence text is not LICENSE's"
done
libdir=$(dirname "$(cd "$root" && find . -name revozavoz.so.1 | head -1)")
machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
[ "$(machine "$root/$libdir/revozavoz.so.1")" = "$(machine "$build/src/revozavoz.so.1")" ] ||
  problem "the packaged library is for $(machine "$root/$libdir/revozavoz.so.1")"
# The example daemon is a package of its own, never the tools'.
dpkg-deb -c "$tools" | grep -q 'revozavoz-example-daemon' && problem "revozavoz: holds the example daemon"
[ -x "$root/usr/bin/revozavoz-example-daemon" ] || problem "revozavoz-examples: no /usr/bin/revozavoz-example-daemon"
# Multi-Arch: the programs are foreign; the library and its development
# files are co-installable (same) where the library sits in a multiarch
# folder, as on Debian, and claim nothing otherwise.
case $libdir in ./usr/lib/*) shared=same ;; *) shared= ;; esac
for pair in "$library:$shared" "$development:$shared" "$tools:foreign" "$examples:foreign"; do
  deb=${pair%:*} want=${pair##*:}
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = "$want" ] ||
    problem "$(basename "$deb"): Multi-Arch is [$(dpkg-deb -f "$deb" Multi-Arch)], not [$want]"
done
readelf -d "$root/usr/bin/revozavoz" | grep -q -E 'RPATH|RUNPATH' && problem "the packaged tool carries a library search path"
if [ -z "$toolchain" ]; then
  out=$(LD_LIBRARY_PATH=$root/$libdir "$root/usr/bin/revozavoz" --version 2>&1)
  [ "$out" = "revozavoz $version" ] || problem "the unpacked revozavoz --version said: $out"
fi

[ "$fail" = 0 ] && echo "packages: ok for $arch: $(made)"
exit "$fail"
