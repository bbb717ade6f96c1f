#!/usr/bin/env bash
# What can be run here of the Yocto recipe and the Buildroot package: each
# one's own configure options (read from the files themselves, with what
# their cmake classes add), a build with the given compilers or toolchain
# file, and a DESTDIR install whose files must be exactly those the recipe's
# packages claim.
#   check_recipes.sh SOURCE_DIR CC CXX [TOOLCHAIN_FILE]
set -u
source_dir=$1 cc=$2 cxx=$3 toolchain=${4:-}
recipe=$source_dir/packaging/yocto/revozavoz_1.0.0.bb
makefile=$source_dir/packaging/buildroot/revozavoz/revozavoz.mk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
problem() { echo "recipes: $*"; fail=1; }
# Backslash-continued lines joined into one.
joined() { sed -e ':a' -e '/\\$/{N;s/\\\n/ /;ba' -e '}' "$1"; }
# The quoted value of a bitbake assignment NAME = "...".
bb_value() { joined "$recipe" | sed -n "s/^$1 *[?]*= *\"\(.*\)\"$/\1/p" | tr -s ' '; }
# Yocto's paths (cmake.bbclass passes them relative to the prefix).
# shellcheck disable=SC2016 # bitbake's ${...}, not the shell's
bb_expand() {
  sed -e 's|\${libdir}|/usr/lib|g' -e 's|\${includedir}|/usr/include|g' -e 's|\${bindir}|/usr/bin|g' \
      -e 's|\${mandir}|/usr/share/man|g' -e 's|\${docdir}|/usr/share/doc|g' -e 's|\${PN}|revozavoz|g'
}
install_paths=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_BINDIR=bin -DCMAKE_INSTALL_LIBDIR=lib
               -DCMAKE_INSTALL_INCLUDEDIR=include -DCMAKE_INSTALL_DATAROOTDIR=share)
if [ -n "$toolchain" ]; then
  compilers=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
else
  compilers=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")
fi

# build_and_install NAME OPTIONS...: the installed files, one a line, sorted.
build_and_install() {
  local name=$1
  shift
  if ! { cmake -S "$source_dir" -B "$work/$name" -G Ninja "${compilers[@]}" "$@" >"$work/$name.log" 2>&1 &&
         cmake --build "$work/$name" -j 4 >>"$work/$name.log" 2>&1 &&
         DESTDIR="$work/$name-root" cmake --install "$work/$name" >>"$work/$name.log" 2>&1; }; then
    tail -n 30 "$work/$name.log"
    problem "$name: configure, build or install failed"
    return 1
  fi
  if grep -q "Manually-specified variables were not used" "$work/$name.log"; then
    problem "$name: options the build does not know: $(sed -n '/not used by the project/,/^$/p' "$work/$name.log" | tr -s ' \n' ' ')"
  fi
  (cd "$work/$name-root" && find . \( -type f -o -type l \) | sed 's|^\.||' | sort) >"$work/$name.files"
}

# Yocto, with every PACKAGECONFIG feature on, so that each FILES entry is used.
read -r -a yocto_options <<< "$(bb_value EXTRA_OECMAKE)"
for feature in $(joined "$recipe" | sed -n 's/^PACKAGECONFIG\[\([a-z]*\)\].*/\1/p'); do
  on=$(joined "$recipe" | sed -n "s/^PACKAGECONFIG\[$feature\] *= *\"\([^,]*\),.*/\1/p")
  yocto_options+=("$on")
done
if build_and_install yocto -DCMAKE_BUILD_TYPE=Release "${install_paths[@]}" "${yocto_options[@]}"; then
  claimed=()
  # shellcheck disable=SC2016 # bitbake's ${PN}
  for package in '${PN}' '${PN}-dev' '${PN}-staticdev' '${PN}-tools' '${PN}-examples'; do
    read -r -a entries <<< "$(bb_value "FILES:$package" | bb_expand)"
    [ ${#entries[@]} -gt 0 ] || problem "yocto: FILES:$package is empty"
    for entry in "${entries[@]}"; do
      matches=$(grep -c -x -e "$entry" -e "$entry/.*" "$work/yocto.files" || true)
      [ "$matches" -gt 0 ] || problem "yocto: FILES:$package names $entry, which the install does not have"
      grep -x -e "$entry" -e "$entry/.*" "$work/yocto.files" | sed "s|\$| $package|" >>"$work/yocto.claims"
    done
    claimed+=("$package")
  done
  unclaimed=$(comm -23 "$work/yocto.files" <(cut -d' ' -f1 "$work/yocto.claims" | sort -u))
  [ -z "$unclaimed" ] || problem "yocto: installed files no package claims: $(echo "$unclaimed" | tr '\n' ' ')"
  twice=$(cut -d' ' -f1 "$work/yocto.claims" | sort | uniq -d)
  [ -z "$twice" ] || problem "yocto: files claimed by two packages: $(echo "$twice" | tr '\n' ' ')"
  echo "yocto: $(wc -l <"$work/yocto.files") files installed with options: ${yocto_options[*]}; each in one of ${claimed[*]}"
fi

# The licence: MIT in both, with the LICENSE file's checksums; Buildroot
# fetches the release by the tag of the project's version.
license=$source_dir/LICENSE
# Make's value of NAME = ..., as written.
mk_value() { joined "$makefile" | sed -n "s/^$1 *= *//p"; }
[ "$(bb_value LICENSE)" = MIT ] || problem "yocto: LICENSE is [$(bb_value LICENSE)], not MIT"
chksum="file://LICENSE;md5=$(md5sum <"$license" | cut -d' ' -f1)"
[ "$(bb_value LIC_FILES_CHKSUM)" = "$chksum" ] ||
  problem "yocto: LIC_FILES_CHKSUM is [$(bb_value LIC_FILES_CHKSUM)], not [$chksum]"
[ "$(mk_value REVOZAVOZ_LICENSE)" = MIT ] || problem "buildroot: REVOZAVOZ_LICENSE is [$(mk_value REVOZAVOZ_LICENSE)], not MIT"
[ "$(mk_value REVOZAVOZ_LICENSE_FILES)" = LICENSE ] ||
  problem "buildroot: REVOZAVOZ_LICENSE_FILES is [$(mk_value REVOZAVOZ_LICENSE_FILES)], not LICENSE"
grep -qx "sha256  $(sha256sum <"$license" | cut -d' ' -f1)  LICENSE" "$(dirname "$makefile")/revozavoz.hash" ||
  problem "buildroot: revozavoz.hash has not the LICENSE file's sha256"
version=$(sed -n 's/^project(revozavoz VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ "$(mk_value REVOZAVOZ_VERSION)" = "v$version" ] ||
  problem "buildroot: REVOZAVOZ_VERSION is [$(mk_value REVOZAVOZ_VERSION)], not the release's tag v$version"
[ -f "$(dirname "$recipe")/revozavoz_$version.bb" ] || problem "yocto: no recipe for version $version"

# Buildroot, with none of its options selected (a shared-only system, no
# tools): its CONF_OPTS as make would read them, with what pkg-cmake.mk
# passes itself.
# Every ifeq on a BR2_ symbol is false, so each chain takes its last else.
br_options=$(joined "$makefile" | awk '
  /^ifeq \(\$\(BR2_[A-Z0-9_]+\),y\)/ { depth++; take[depth] = 0; done[depth] = 0; next }
  /^else ifeq / { take[depth] = 0; next }
  /^else/ { take[depth] = !done[depth]; next }
  /^endif/ { depth--; next }
  { ok = 1; for (i = 1; i <= depth; i++) if (!take[i]) ok = 0 }
  ok && /^REVOZAVOZ_CONF_OPTS *\+?=/ { sub(/^REVOZAVOZ_CONF_OPTS *\+?= */, ""); print }' | tr -s ' \t\n' ' ')
read -r -a br_options <<< "$br_options"
if build_and_install buildroot -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
     -DBUILD_SHARED_LIBS=ON "${br_options[@]}"; then
  # Without tools or the archive: the library and its development files,
  # exactly what the recipe's ${PN} and ${PN}-dev claim of the same install.
  if [ -f "$work/yocto.claims" ]; then
    awk '$2 == "${PN}" || $2 == "${PN}-dev" {print $1}' "$work/yocto.claims" | grep -v '/librevozavoz\.so$' |
      sort >"$work/library.files"
    if ! diff -u "$work/library.files" "$work/buildroot.files" >"$work/diff"; then
      problem "buildroot: the install differs from the library's packages: $(cat "$work/diff")"
    fi
  fi
  grep -q '^/usr/bin/' "$work/buildroot.files" && problem "buildroot: tools installed without BR2_PACKAGE_REVOZAVOZ_TOOLS"
  echo "buildroot: $(wc -l <"$work/buildroot.files") files installed with options: ${br_options[*]}"
fi

[ "$fail" = 0 ] && echo "recipes: ok"
exit "$fail"
