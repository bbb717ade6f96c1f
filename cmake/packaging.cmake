# cpack -G DEB and -G TGZ. The Debian packages follow the library's SONAME:
# revozavoz1 (the library), revozavoz-dev (headers, pkg-config and CMake
# files, section 3 pages), revozavoz (the tools) and revozavoz-examples (the
# example daemon, to try the simulator with). Their architecture is the
# target's, so a cross toolchain yields the target's packages.
set(CPACK_PACKAGE_NAME revozavoz)
set(CPACK_PACKAGE_VENDOR "The revozavoz developers")
# Whoever builds and ships the packages is their maintainer.
set(REVOZAVOZ_PACKAGE_CONTACT "revozavoz developers <revozavoz-devel@example.org>"
    CACHE STRING "The Maintainer of the Debian packages")
set(CPACK_PACKAGE_CONTACT ${REVOZAVOZ_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
# Staged with DESTDIR, so that the archive holds the configured prefix (usr/...)
# and its .pc file names that prefix, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL development)
if(REVOZAVOZ_BUILD_SHARED)
  list(APPEND CPACK_COMPONENTS_ALL runtime)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
endif()
if(REVOZAVOZ_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
  if(REVOZAVOZ_INSTALL_EXAMPLES)
    list(APPEND CPACK_COMPONENTS_ALL examples)
    set(CPACK_COMPONENT_EXAMPLES_DEPENDS runtime)
  endif()
endif()

# The target's Debian architecture, from its triple: clang's --target, or
# the compiler's own.
if(CMAKE_C_COMPILER_TARGET)
  set(revozavoz_triple ${CMAKE_C_COMPILER_TARGET})
else()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE revozavoz_triple
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# A program of the build host, never of the target's root.
find_program(REVOZAVOZ_DPKG_ARCHITECTURE dpkg-architecture NO_CMAKE_FIND_ROOT_PATH)
set(revozavoz_deb_arch "")
if(REVOZAVOZ_DPKG_ARCHITECTURE AND revozavoz_triple)
  execute_process(COMMAND ${REVOZAVOZ_DPKG_ARCHITECTURE} -t ${revozavoz_triple} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE revozavoz_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT revozavoz_deb_arch)
  set(revozavoz_arch_map x86_64:amd64 aarch64:arm64 armv7l:armhf arm:armhf i686:i386 riscv64:riscv64)
  foreach(pair IN LISTS revozavoz_arch_map)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 processor)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL processor)
      list(GET pair 1 revozavoz_deb_arch)
    endif()
  endforeach()
endif()
if(revozavoz_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${revozavoz_deb_arch})
endif()
set(CPACK_SYSTEM_NAME ${revozavoz_deb_arch})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME revozavoz1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME revozavoz-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME revozavoz)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_NAME revozavoz-examples)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SECTION devel)
# The first line is each package's synopsis (CPACK_PACKAGE_DESCRIPTION_SUMMARY
# stays unset: cpack would put it before every one); cpack indents the rest.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library of the system watchdog
revozavoz.so.1 lets a process take part in the system watchdog behind
/dev/watchdog: register, trigger, take events and release. It needs
nothing but libc and makes one system call a heartbeat.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "client library of the system watchdog - development files
The C header, the header-only C++ wrapper, the pkg-config and CMake
package files and the manual pages of the revozavoz library.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line client and simulator of the system watchdog
revozavoz runs the library's operations from the shell and bridges
sd_notify watchdog messages (revozavoz run); revozavoz-sim runs programs
against an emulated /dev/watchdog.")
set(CPACK_DEBIAN_EXAMPLES_DESCRIPTION "example daemon of the system watchdog's client library
revozavoz-example-daemon registers with the watchdog, triggers on every
event of the device and can stall on purpose: a daemon to try
revozavoz-sim with, and to copy from.")
# The library's shlibs entry, and the ldconfig trigger rather than
# maintainer scripts that call ldconfig.
set(revozavoz_control ${PROJECT_BINARY_DIR}/packaging/debian)
file(WRITE ${revozavoz_control}/shlibs
     "revozavoz ${PROJECT_VERSION_MAJOR} revozavoz1 (>= ${PROJECT_VERSION})\n")
file(WRITE ${revozavoz_control}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${revozavoz_control}/shlibs ${revozavoz_control}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each package's dependencies from dpkg-shlibdeps, where dpkg knows the
# target's libraries; a cross build names them.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  set(CPACK_DEBIAN_EXAMPLES_PACKAGE_DEPENDS "libc6")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
endif()
# Debian's documentation files and compressed manual pages, added to the
# staged packages only.
set(CPACK_REVOZAVOZ_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_debian_files.cmake)
# Multi-Arch, which this CMake's cpack cannot write itself: the library and
# its development files may be installed for several architectures at once
# where every file of theirs is in the target's multiarch folder or the same
# for all; the programs serve any architecture.
set(CPACK_REVOZAVOZ_MULTIARCH revozavoz:foreign revozavoz-examples:foreign)
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  list(APPEND CPACK_REVOZAVOZ_MULTIARCH revozavoz1:same revozavoz-dev:same)
endif()
find_program(REVOZAVOZ_DPKG_DEB dpkg-deb NO_CMAKE_FIND_ROOT_PATH)
set(CPACK_REVOZAVOZ_DPKG_DEB ${REVOZAVOZ_DPKG_DEB})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_debian_multiarch.cmake)

include(CPack)
