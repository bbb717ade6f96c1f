# musl on x86-64 with Debian's musl-tools: C through musl-gcc, C++ through
# g++ with the same specs and g++'s own headers. The library uses only
# header-only parts of the C++ library, so nothing of libstdc++ is linked;
# the tools and test suites, which need it, are left out of this build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE gxx_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -dumpmachine OUTPUT_VARIABLE gxx_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
# The specs drop the default include path; g++'s headers go back in front
# of musl's, as its <cstdlib> and the like expect. They were configured for
# glibc and ask for its version: this is no glibc.
set(CMAKE_CXX_FLAGS_INIT
    "-specs=${musl_specs} -isystem /usr/include/c++/${gxx_version} -isystem /usr/include/${gxx_machine}/c++/${gxx_version} '-D__GLIBC_PREREQ(major,minor)=0'")
# A C++ program cannot be linked here (no libstdc++ for musl): the compiler
# checks build a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# musl has no root of its own here (its files sit in the host's tree): what
# this build needs of it comes through the specs, and nothing is looked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
