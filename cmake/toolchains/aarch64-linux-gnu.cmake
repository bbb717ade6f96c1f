# aarch64-linux-gnu with Debian's g++-aarch64-linux-gnu (cmake --preset arm64, or
# -DCMAKE_TOOLCHAIN_FILE=this file).
set(triple aarch64-linux-gnu)
set(processor aarch64)
set(qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
