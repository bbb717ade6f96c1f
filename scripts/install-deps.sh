#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, if any is missing.
#   scripts/install-deps.sh demo    build the library, the tools and the example daemon
#   scripts/install-deps.sh test    demo, plus what the test suite and its budgets use (the default;
#                                   chromium renders the simulator's --report in its browser test)
#   scripts/install-deps.sh ci      test, plus static analysis, fuzzing, lint and packaging checks
#   scripts/install-deps.sh cross   test, plus the cross toolchains and emulators of the target stages
# Each purpose keeps its own list, one package a line, so that additions merge cleanly.
set -eu

demo_packages=(
  cmake
  ninja-build
  g++
  pkg-config
  libcli11-dev
)

test_packages=(
  nlohmann-json3-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libsystemd-dev
  mandoc
  valgrind
  strace
  util-linux
  mount
  lintian
  dpkg-dev
  systemd
  python3-systemd
  python3-sdnotify
  python3
  python3-pytest
  python3-mypy
  python3-pip
  python3-setuptools
  python3-wheel
  python3-venv
  chromium
)

ci_packages=(
  clang
  libclang-rt-14-dev
  clang-tidy
  cppcheck
  clang-format
  shellcheck
)

# Only what the cross stages run: Debian's cross compilers, which bring their
# target's libc under /usr/TRIPLE, qemu for the target programs and kernel,
# musl, and what builds the kernel's initramfs; GoogleTest comes from
# libgtest-dev's sources. Never a multiarch :arm64 or :armhf library package:
# those pull in the target's libc at the host's version and can upgrade the
# host's own.
cross_packages=(
  g++-aarch64-linux-gnu
  g++-arm-linux-gnueabihf
  qemu-user
  qemu-system-arm
  musl-tools
  cpio
)

purpose=${1:-test}
case $purpose in
  demo)  packages=("${demo_packages[@]}") ;;
  test)  packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  ci)    packages=("${demo_packages[@]}" "${test_packages[@]}" "${ci_packages[@]}") ;;
  cross) packages=("${demo_packages[@]}" "${test_packages[@]}" ${cross_packages[@]+"${cross_packages[@]}"}) ;;
  *) echo "install-deps: unknown purpose '$purpose' (demo, test, ci or cross)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "revozavoz: missing packages: ${missing[*]} (run as root, or install them: apt-get install ${missing[*]})" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
