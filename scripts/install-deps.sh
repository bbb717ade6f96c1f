#!/usr/bin/env bash
# Installs the Debian packages the build, tools and tests need, if any is missing.
set -eu
packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
          libsystemd-dev mandoc valgrind strace cppcheck clang-tidy util-linux mount)

# The cross stages' own list (install-deps.sh cross), apart from the rest:
# Debian's cross compilers, which bring their target's libc under
# /usr/TRIPLE (never a multiarch :arm64 -dev package, which can upgrade the
# host's libc), qemu for the target programs and kernel, musl, and what
# builds the kernel's initramfs. GoogleTest comes from libgtest-dev's sources.
if [ "${1:-}" = cross ]; then
  packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev
            g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user qemu-system-arm musl-tools cpio)
fi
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
