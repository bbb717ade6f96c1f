#!/usr/bin/env bash
# Builds a C and a C++ client against revozavoz as users do, and runs them:
#   install   cmake --install into a temporary prefix, then build once through
#             pkg-config and once through find_package
#   embed     add the source tree with add_subdirectory
#   static    build the library with REVOZAVOZ_BUILD_STATIC, install it, and
#             link a C client with -static through pkg-config --static
#   static-only  the same without the shared library, as static-only systems
#             build it; find_package then gives the archive
# With a simulator the clients run against it and its log must show their
# commands; without one they must report the missing device node.
set -u
mode=$1 source_dir=$2 build_dir=$3 cc=$4 cxx=$5 sim=${6:-}
# Flags of the tree under test, for the clients too (set by CTest).
read -r -a cflags <<< "${CONSUMER_CFLAGS:-}"
read -r -a cxxflags <<< "${CONSUMER_CXXFLAGS:-}"
read -r -a ldflags <<< "${CONSUMER_LDFLAGS:-}"
cmake_flags=(-DCMAKE_C_FLAGS="${CONSUMER_CFLAGS:-}" -DCMAKE_CXX_FLAGS="${CONSUMER_CXXFLAGS:-}"
             -DCMAKE_EXE_LINKER_FLAGS="${CONSUMER_LDFLAGS:-}" -DCMAKE_SHARED_LINKER_FLAGS="${CONSUMER_LDFLAGS:-}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
problem() { echo "consumer ($mode): $*"; fail=1; }
quiet() { "$@" > "$work/last.log" 2>&1 || { cat "$work/last.log"; return 1; }; }

if [ -z "$sim" ] && [ -e /dev/watchdog ]; then
  echo "a /dev/watchdog exists and there is no simulator: the clients are built but not run"
  run_clients=no
else
  run_clients=yes
fi

# run_client LABEL PROGRAM NAME [shared|static|archive]: runs it and checks
# what it did (archive: the library linked in, libc still shared).
run_client() {
  local label=$1 program=$2 name=$3 linkage=${4:-shared} out status
  [ "$run_clients" = yes ] || return 0
  case $linkage in
    static)
      readelf -d "$program" 2>/dev/null | grep -q NEEDED &&
        problem "$label: linked -static but needs $(readelf -d "$program" | grep NEEDED)" ;;
    archive)
      readelf -d "$program" | grep -q 'NEEDED.*\[revozavoz\.so\.1\]' &&
        problem "$label: linked the archive but needs revozavoz.so.1" ;;
    *)
      readelf -d "$program" | grep -q 'NEEDED.*\[revozavoz\.so\.1\]' ||
        problem "$label: does not need revozavoz.so.1: $(readelf -d "$program" | grep NEEDED)" ;;
  esac
  if [ -n "$sim" ]; then
    out=$("$sim" --log "$work/sim.log" -- "$program" "$name" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || problem "$label under the simulator: exit $status: $out"
    for word in register timeout trigger release; do
      grep -q "$word" "$work/sim.log" || problem "$label: the simulator saw no $word: $(cat "$work/sim.log")"
    done
    grep -q "$name" "$work/sim.log" || problem "$label: the simulator did not see the name $name"
  else
    out=$("$program" "$name" 2>&1)
    status=$?
    [ "$status" -eq 1 ] || problem "$label: exit $status without a device, want 1: $out"
    case "$out" in
      "register: A file descriptor is invalid."*) ;;
      *) problem "$label: without a device it said: $out" ;;
    esac
  fi
}

case "$mode" in
install)
  prefix=$work/prefix
  quiet cmake --install "$build_dir" --prefix "$prefix" || problem "cmake --install failed"
  for file in include/revozavoz.h include/revozavoz.hpp bin/revozavoz share/man/man1/revozavoz.1 \
    share/man/man3/revozavoz.3 share/man/man3/watchdog_register.3 share/man/man3/watchdog_poll.3 \
    ${sim:+bin/revozavoz-sim share/man/man1/revozavoz-sim.1}; do
    [ -f "$prefix/$file" ] || problem "$file not installed"
  done
  [ -z "$(find "$prefix" -name 'librevozavoz*' -o -name '*.a')" ] || problem "installed a lib-prefixed or static file"
  # The installed tool finds the installed library by itself.
  [ "$("$prefix/bin/revozavoz" --version 2>&1)" = "revozavoz 1.0.0" ] ||
    problem "installed revozavoz --version: $("$prefix/bin/revozavoz" --version 2>&1)"

  pcdir=$(dirname "$(find "$prefix" -name revozavoz.pc | head -1)")
  export PKG_CONFIG_PATH=$pcdir
  [ "$(pkg-config --modversion revozavoz)" = 1.0.0 ] || problem "pkg-config --modversion: $(pkg-config --modversion revozavoz)"
  case "$(pkg-config --libs revozavoz)" in
    *"-l:revozavoz.so.1"*) ;;
    *) problem "pkg-config --libs: $(pkg-config --libs revozavoz)" ;;
  esac
  libdir=$(pkg-config --variable=libdir revozavoz)
  [ -f "$libdir/revozavoz.so.1" ] || problem "pkg-config's libdir $libdir holds no revozavoz.so.1"
  # shellcheck disable=SC2046
  quiet "$cc" -std=c99 -Wall -Werror "${cflags[@]}" "${ldflags[@]}" "$source_dir/tests/consumer/consumer.c" -o "$work/c_pc" \
    $(pkg-config --cflags --libs revozavoz) -Wl,-rpath,"$libdir" || problem "C build through pkg-config failed"
  # shellcheck disable=SC2046
  quiet "$cxx" -std=c++17 -fno-exceptions -fno-rtti -Wall -Werror "${cxxflags[@]}" "${ldflags[@]}" "$source_dir/tests/consumer/consumer.cpp" \
    -o "$work/cpp_pc" $(pkg-config --cflags --libs revozavoz) -Wl,-rpath,"$libdir" ||
    problem "C++ build through pkg-config failed"
  run_client "C through pkg-config" "$work/c_pc" consumer-c-pc
  run_client "C++ through pkg-config" "$work/cpp_pc" consumer-cpp-pc

  if ! { quiet cmake -S "$source_dir/tests/consumer/project" -B "$work/project" -G Ninja \
          -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${cmake_flags[@]}" -DCMAKE_PREFIX_PATH="$prefix" &&
        quiet cmake --build "$work/project"; }; then
    problem "build through find_package failed"
  fi
  run_client "C through find_package" "$work/project/consumer_c" consumer-c-cmake
  run_client "C++ through find_package" "$work/project/consumer_cpp" consumer-cpp-cmake
  # The version file accepts the same major version only.
  if cmake -S "$source_dir/tests/consumer/project" -B "$work/wrong" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DREVOZAVOZ_WANTED=2.0 > "$work/wrong.log" 2>&1; then
    problem "find_package(revozavoz 2.0) accepted version 1.0.0"
  fi
  ;;
embed)
  if ! { quiet cmake -S "$source_dir/tests/consumer/embedding" -B "$work/embedding" -G Ninja \
          -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${cmake_flags[@]}" -DREVOZAVOZ_SOURCE_DIR="$source_dir" &&
        quiet cmake --build "$work/embedding"; }; then
    problem "build with add_subdirectory failed"
  fi
  run_client "C with add_subdirectory" "$work/embedding/consumer_c" consumer-c-embedded
  run_client "C++ with add_subdirectory" "$work/embedding/consumer_cpp" consumer-cpp-embedded
  ;;
static | static-only)
  shared_option=ON
  [ "$mode" = static-only ] && shared_option=OFF
  if ! { quiet cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
          -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DREVOZAVOZ_BUILD_TOOLS=OFF -DREVOZAVOZ_BUILD_BENCHMARKS=OFF \
          -DREVOZAVOZ_BUILD_STATIC=ON -DREVOZAVOZ_BUILD_SHARED=$shared_option &&
        quiet cmake --build "$work/build" && quiet cmake --install "$work/build" --prefix "$work/prefix"; }; then
    problem "building and installing the archive failed"
  fi
  archive=$(find "$work/prefix" -name librevozavoz.a | head -1)
  installed_shared=$(find "$work/prefix" -name 'revozavoz.so.1' -o -name 'librevozavoz.so' | tr '\n' ' ')
  [ -n "$archive" ] || { echo "consumer ($mode): no archive installed"; exit 1; }
  if [ "$mode" = static-only ]; then
    [ -z "$installed_shared" ] || problem "installed a shared library without REVOZAVOZ_BUILD_SHARED: $installed_shared"
  else
    [ -n "$installed_shared" ] || problem "the shared library and its namelink were not installed"
  fi
  # The same exports as the shared library (this tree's), every other name local.
  exported=$(nm -D --defined-only "$build_dir/src/revozavoz.so.1" | awk '{print $3}' | sort | tr '\n' ' ')
  archived=$(nm -g --defined-only "$archive" | awk 'NF == 3 {print $3}' | sort | tr '\n' ' ')
  [ "$archived" = "$exported" ] || problem "the archive's global symbols [$archived] differ from the exports [$exported]"
  # What it takes from outside: libc's calls, never the heap or the C++ runtime.
  needs=$(nm -u "$archive" | awk '{print $2}' | sort -u | tr '\n' ' ')
  for bad in malloc calloc realloc free _Znwm _Znam _ZdlPv _ZdaPv __cxa_ __gxx_ _Unwind_ _ZSt; do
    case " $needs" in *" $bad"*) problem "the archive needs $bad: [$needs]" ;; esac
  done
  PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name revozavoz.pc | head -1)")
  export PKG_CONFIG_PATH
  static_libs=$(pkg-config --libs-only-l --static revozavoz | xargs)
  [ "$static_libs" = "-lrevozavoz" ] || problem "pkg-config --static --libs-only-l: $static_libs"
  # shellcheck disable=SC2046
  quiet "$cc" -std=c99 -Wall -Werror -static "$source_dir/tests/consumer/consumer.c" -o "$work/c_static" \
    $(pkg-config --static --cflags --libs revozavoz) || problem "C build with -static through pkg-config failed"
  run_client "C linked -static" "$work/c_static" consumer-c-static static
  libdir=$(pkg-config --variable=libdir revozavoz)
  if [ "$mode" = static ]; then
    # The same .pc file still links the shared library when -static is not asked for.
    # shellcheck disable=SC2046
    quiet "$cc" -std=c99 -Wall -Werror "$source_dir/tests/consumer/consumer.c" -o "$work/c_shared" \
      $(pkg-config --cflags --libs revozavoz) -Wl,-rpath,"$libdir" || problem "C build through pkg-config failed"
    run_client "C linked to the shared library" "$work/c_shared" consumer-c-shared
  else
    # find_package gives the archive as revozavoz::revozavoz.
    if ! { quiet cmake -S "$source_dir/tests/consumer/project" -B "$work/project" -G Ninja \
            -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix" &&
          quiet cmake --build "$work/project"; }; then
      problem "build through find_package failed"
    fi
    run_client "C through find_package" "$work/project/consumer_c" consumer-c-cmake archive
    run_client "C++ through find_package" "$work/project/consumer_cpp" consumer-cpp-cmake archive
  fi
  ;;
*)
  problem "unknown mode $mode"
  ;;
esac

[ "$fail" = 0 ] && echo "consumer ($mode): ok"
exit "$fail"
