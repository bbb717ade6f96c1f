#!/usr/bin/env bash
# The shared object's promises to its users, read off the ELF file itself.
set -u
lib=$1 libc=${2:-libc.so.6}
fail=0
problem() { echo "ABI: $*"; fail=1; }

[ "$(basename "$lib")" = revozavoz.so.1 ] || problem "file name is $(basename "$lib"), not revozavoz.so.1"

expected="watchdog_announce watchdog_get_fd watchdog_init_done watchdog_init_start watchdog_poll watchdog_register watchdog_release watchdog_settimeout watchdog_strerror watchdog_trigger watchdog_wait"
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$exported" = "$expected" ] || problem "exported symbols are [$exported], want [$expected]"
# Every export must be a function, not data or a unique symbol of a template.
bad_kind=$(nm -D --defined-only "$lib" | awk '$2 != "T" {print $3 "(" $2 ")"}')
[ -z "$bad_kind" ] || problem "exports that are not plain functions: $bad_kind"

dynamic=$(readelf -d "$lib")
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
[ "$needed" = "$libc" ] || problem "NEEDED is [$needed], want [$libc]"
soname=$(echo "$dynamic" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = revozavoz.so.1 ] || problem "SONAME is [$soname], want [revozavoz.so.1]"
for tag in INIT FINI INIT_ARRAY FINI_ARRAY PREINIT_ARRAY; do
  echo "$dynamic" | grep -q "($tag)" && problem "DT_$tag present: code would run at load or unload"
done
readelf -S "$lib" | grep -q -E '\.gnu\.version_d|\.init_array|\.fini_array|\.ctors|\.dtors' &&
  problem "sections for version definitions or constructors present"
echo "$dynamic" | grep -q '(VERDEF)' && problem "symbol version definitions present"

# Undefined symbols must all be satisfied by libc and must not come from the C++ runtime.
cxx=$(nm -D --undefined-only "$lib" | grep -E '_Z|__cxa|__gxx|_Unwind' || true)
[ -z "$cxx" ] || problem "needs the C++ runtime: $cxx"

if [ "$fail" = 0 ]; then echo "ABI of $lib: ok"; fi
exit "$fail"
