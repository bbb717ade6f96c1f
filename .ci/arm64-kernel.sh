#!/usr/bin/env bash
# The arm64 and armhf builds' own suites on a real arm64 kernel, where the
# in-process emulator has the seccomp that qemu-user cannot give it:
# Debian's arm64 kernel and busybox in qemu-system-aarch64, the test
# programs in an initramfs, armhf ones in AArch32 mode, results read from
# the serial console. Usage: .ci/arm64-kernel.sh [BUILD-ROOT] (the preset
# builds build/arm64 and build/armhf; a missing one is left out).
set -eu -o pipefail
cd "$(dirname "$0")/.."
root=$(realpath "${1:-build}")
work=$root/arm64-kernel
mkdir -p "$work/debs"

# The kernel and busybox packages are only unpacked, never installed.
added=0
for arch in arm64 armhf; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || { dpkg --add-architecture "$arch"; added=1; }
done
[ "$added" = 0 ] || apt-get update -qq
kernel_package=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/.*Depends: \(linux-image-[^:]*\):arm64/\1/p' | head -n 1)
[ -n "$kernel_package" ] || { echo "arm64-kernel: no linux-image-arm64 in the package lists" >&2; exit 1; }
(cd "$work/debs" && for p in "$kernel_package:arm64" busybox-static:arm64 busybox-static:armhf; do
   ls "${p%:*}"_*_"${p#*:}".deb >/dev/null 2>&1 || apt-get download "$p"
 done)
rm -rf "$work/kernel" "$work/busybox" "$work/busybox-armhf" "$work/initramfs"
mkdir -p "$work/kernel" "$work/busybox"
dpkg-deb -x "$work/debs/${kernel_package}"_*_arm64.deb "$work/kernel"
dpkg-deb -x "$work/debs"/busybox-static_*_arm64.deb "$work/busybox"
mkdir -p "$work/busybox-armhf"
dpkg-deb -x "$work/debs"/busybox-static_*_armhf.deb "$work/busybox-armhf"
image=$(ls "$work/kernel/boot"/vmlinuz-*)

fs=$work/initramfs
mkdir -p "$fs"/{bin,dev,proc,sys,tmp,lib}
cp "$work/busybox/bin/busybox" "$fs/bin/"
# The armhf runs' shell and tools: an armhf emulator's filter refuses an
# arm64 program's calls (another architecture's numbers mean other calls).
cp "$work/busybox-armhf/bin/busybox" "$fs/busybox-armhf"
ln -s busybox "$fs/bin/sh"

# Each build's programs at their own absolute paths (the tests name them so),
# stripped, with the target's loader and the libraries they need.
suites=()
add_build() {
  local build=$1 triple=$2 arch=$3
  [ -x "$build/tests/unit/unit_tests" ] || { echo "arm64-kernel: no $arch build in $build; left out"; return; }
  local programs=(src/revozavoz.so.1 examples/watched_daemon tools/cli/revozavoz tools/sim/revozavoz-sim
                  tests/unit/unit_tests tests/emulator/emulator_tests tests/emulator/emulator_device_client
                  tests/robustness/robustness_tests tests/wrapper/wrapper_tests tests/cli/cli_tests
                  tests/cli/sd_notifier tests/sim/sim_unit_tests tests/sim/sim_end_to_end_tests tests/sim/sim_client
                  tests/fuzz_replay/replay-library-operations
                  tests/wrapper/libcategory_first_side.so tests/wrapper/libcategory_second_side.so)
  local p
  for p in "${programs[@]}"; do
    [ -e "$build/$p" ] || continue
    mkdir -p "$fs$build/$(dirname "$p")"
    "$triple-strip" -o "$fs$build/$p" "$build/$p"
  done
  mkdir -p "$fs/lib/$triple"
  # The tree's own libraries go to their build paths, where the programs' run path finds them.
  local wanted=() have=" " lib interp
  for p in "${programs[@]}"; do [[ "$p" == *.so* ]] && have+="$(basename "$p") "; done
  mapfile -t wanted < <(for p in "${programs[@]}"; do [ -e "$build/$p" ] && readelf -d "$build/$p"; done |
                        sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
  while [ ${#wanted[@]} -gt 0 ]; do
    lib=${wanted[0]} wanted=("${wanted[@]:1}")
    [[ "$have" == *" $lib "* ]] && continue
    have+="$lib "
    cp -L "/usr/$triple/lib/$lib" "$fs/lib/$triple/"
    mapfile -t -O "${#wanted[@]}" wanted < <(readelf -d "/usr/$triple/lib/$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  done
  interp=$(readelf -l "$build/tests/unit/unit_tests" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  cp -L "/usr/$triple/lib/$(basename "$interp")" "$fs$interp"
  local s
  for s in unit/unit_tests emulator/emulator_tests robustness/robustness_tests wrapper/wrapper_tests \
           cli/cli_tests sim/sim_unit_tests sim/sim_end_to_end_tests; do
    [ -e "$build/tests/$s" ] && suites+=("$arch $triple $build/tests/$s")
  done
  suites+=("$arch $triple $build/tests/fuzz_replay/replay-library-operations $PWD/fuzz/corpus/library_operations")
  mkdir -p "$fs$PWD/fuzz/corpus"
  cp -r fuzz/corpus/library_operations "$fs$PWD/fuzz/corpus/"
}
add_build "$root/arm64" aarch64-linux-gnu arm64
add_build "$root/armhf" arm-linux-gnueabihf armhf
# ONLY=PATTERN keeps the suites whose line matches it (when looking into one).
if [ -n "${ONLY:-}" ]; then
  mapfile -t suites < <(printf '%s\n' "${suites[@]}" | grep -E -- "$ONLY")
fi
[ ${#suites[@]} -gt 0 ] || { echo "arm64-kernel: nothing to run" >&2; exit 1; }

{
  cat <<'EOF'
#!/bin/sh
/bin/busybox mkdir -p /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/tmp CI=true REVOZAVOZ_REQUIRE_EMULATOR=1 GTEST_COLOR=no
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# As a distribution mounts them: revozavoz-sim runs as root only inside a
# device policy of its own, on the unified hierarchy or the devices controller.
mount -t tmpfs -o mode=755 cgroup /sys/fs/cgroup
mkdir -p /sys/fs/cgroup/unified /sys/fs/cgroup/devices
mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified
mount -t cgroup -o devices cgroup /sys/fs/cgroup/devices
# The initramfs is writable already; a tmpfs on /tmp would hide a tree built under /tmp.
mkdir -p /tmp
# What a distribution's /dev has beside the nodes: ptys, /dev/fd and /dev/shm.
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
ln -sf /proc/self/fd /dev/fd
echo "== kernel $(uname -r) $(uname -m)"
armhf_tools=
run() {
  arch=$1 triple=$2
  shift 2
  if [ "$arch" = armhf ] && [ -z "$armhf_tools" ]; then
    armhf_tools=1
    mount --bind /busybox-armhf /bin/busybox
  fi
  echo "== run $arch $1"
  case $1 in
    # Left out: the real sd_notify peers, which this system does not have,
    # and 200 threads that emulated cores cannot keep to a 20 ms deadline.
    *_tests) LD_LIBRARY_PATH=/lib/$triple timeout 900 "$@" --gtest_brief=${BRIEF:-1} \
               --gtest_filter=-Clients/MessagesUnderTheSimulator.*:SimTest.ACrowdThatOverloadsTheSimulatorCausesNoExpiry \
               </dev/null 2>&1 ;;
    *) LD_LIBRARY_PATH=/lib/$triple timeout 900 "$@" </dev/null 2>&1 ;;
  esac
  echo "== status $arch $1 $?"
}
EOF
  echo "BRIEF=${BRIEF:-1}"
  for s in "${suites[@]}"; do echo "run $s"; done
  echo 'echo "== done"'
  echo 'poweroff -f'
} > "$fs/init"
chmod +x "$fs/init"
(cd "$fs" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.cpio.gz"

console=$work/console.log
echo "arm64-kernel: booting $(basename "$image") with ${#suites[@]} suites"
timeout 2400 qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 2 -m 2048 -nographic -no-reboot -nic none \
  -kernel "$image" -initrd "$work/initramfs.cpio.gz" -append "console=ttyAMA0 panic=-1 quiet" \
  </dev/null > "$console" 2>&1 || true
tr -d '\r' < "$console" > "$console.txt"

# Each suite must report status 0 and GoogleTest's pass line; the counts
# are printed for the CI summary.
fail=0
grep -q '^== done' "$console.txt" || { echo "arm64-kernel: the run did not finish; console in $console"; fail=1; }
for s in "${suites[@]}"; do
  read -r arch _ program _ <<< "$s"
  status=$(sed -n "s|^== status $arch $program \([0-9]*\)$|\1|p" "$console.txt")
  section=$(sed -n "\|^== run $arch $program\$|,\|^== status $arch $program |p" "$console.txt")
  passed=$(echo "$section" | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p')
  skipped=$(echo "$section" | sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?.*/\1/p')
  # Brief output names each failed case and prints no count of them.
  failed=$(echo "$section" | grep -c -E '^\[  FAILED  \] .* \([0-9]+ ms\)$' || true)
  echo "$arch $(basename "$program"): status ${status:-none}, ${passed:-0} passed, ${failed:-0} failed, ${skipped:-0} skipped"
  if [ "${status:-x}" != 0 ]; then
    fail=1
    echo "$section" | grep -E '^\[  FAILED  \]|Failure|error' | head -n 20 || true
  fi
done
exit "$fail"
