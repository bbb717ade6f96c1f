# What differs between the machine that builds and the one that runs: large
# files and 64-bit time on 32-bit targets, header-only packages found across
# a cross toolchain's root, and GoogleTest built for the target.

# The exported API has no off_t or time_t, so this leaves the ABI unchanged,
# and the tools and tests see the same stat and clock layouts as the kernel's
# 64-bit calls.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

# Header-only packages are the same for every architecture, and a cross
# distribution may install them once for the host: look in the target's root
# first, then in the host's.
macro(revozavoz_find_header_only_package name)
  find_package(${name} ${ARGN} CONFIG REQUIRED CMAKE_FIND_ROOT_PATH_BOTH)
endmacro()

# GoogleTest for the target: an installed one, else built here from its
# sources (Debian's libgtest-dev ships them in /usr/src/googletest, and a
# cross build has no target copy of the libraries).
set(REVOZAVOZ_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built when no GoogleTest is installed for the target")
function(revozavoz_find_googletest)
  if(TARGET GTest::gtest)
    return()
  endif()
  find_package(GTest QUIET)
  if(GTest_FOUND)
    return()
  endif()
  if(NOT EXISTS ${REVOZAVOZ_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest for the target: install it or set REVOZAVOZ_GOOGLETEST_SOURCE")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${REVOZAVOZ_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endfunction()
