# Shared by the Debian cross toolchain files here: set triple, processor and
# qemu (the qemu-user program for the target), then include this file.
# Debian's g++-TRIPLE keeps the target's C library and headers in /usr/TRIPLE.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)

# Libraries, headers and packages from the target's root only; programs
# (pkg-config, mandoc, the shell) from the host only.
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${triple}/pkgconfig:/usr/${triple}/lib/pkgconfig:/usr/share/pkgconfig)

# Tests run through qemu-user where they can, with the target's own loader
# and its own libc: a mixed pair hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L /usr/${triple} -E LD_LIBRARY_PATH=/usr/${triple}/lib)
