# arm-linux-gnueabihf with Debian's g++-arm-linux-gnueabihf (cmake --preset armhf, or
# -DCMAKE_TOOLCHAIN_FILE=this file).
set(triple arm-linux-gnueabihf)
set(processor arm)
set(qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
