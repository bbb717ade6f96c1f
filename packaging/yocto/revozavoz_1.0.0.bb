SUMMARY = "Client library of the system watchdog, with its command-line client and simulator"
DESCRIPTION = "revozavoz.so.1 lets a process take part in the system watchdog \
behind /dev/watchdog: register, trigger, take events and release. It needs \
nothing but libc. revozavoz runs the operations from the shell and bridges \
sd_notify watchdog messages; revozavoz-sim runs programs against an emulated \
device."
SECTION = "libs"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=2a5fb4bd0cd9fa6a5fc2338a19560a61"

# Set REVOZAVOZ_GIT_URI to your mirror of the repository (local.conf or a
# bbappend). SRCREV is the release's tag; pin the commit it names instead
# where the build must not look the tag up.
REVOZAVOZ_GIT_URI ?= "git://git.example.org/revozavoz.git;protocol=https"
SRC_URI = "${REVOZAVOZ_GIT_URI};branch=main"
SRCREV ?= "v${PV}"
S = "${WORKDIR}/git"

inherit cmake pkgconfig

# The tests need GoogleTest and the emulator's kernel features on the build
# host; a target build does without them.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DREVOZAVOZ_BUILD_BENCHMARKS=OFF -DREVOZAVOZ_WERROR=OFF"

PACKAGECONFIG ??= "tools"
PACKAGECONFIG[tools] = "-DREVOZAVOZ_BUILD_TOOLS=ON,-DREVOZAVOZ_BUILD_TOOLS=OFF,cli11"
PACKAGECONFIG[static] = "-DREVOZAVOZ_BUILD_STATIC=ON,-DREVOZAVOZ_BUILD_STATIC=OFF"

# The example daemon is for trying revozavoz-sim: a package of its own, which
# an image leaves out unless it asks for it.
PACKAGES =+ "${PN}-tools ${PN}-examples"

# The library's file name is its SONAME and has no lib prefix, so the
# default patterns (lib*.so.*) do not find it.
FILES:${PN} = "${libdir}/revozavoz.so.1"
FILES:${PN}-dev = "${includedir}/revozavoz.h ${includedir}/revozavoz.hpp \
                   ${libdir}/pkgconfig/revozavoz.pc ${libdir}/cmake/revozavoz \
                   ${libdir}/librevozavoz.so ${mandir}/man3"
FILES:${PN}-staticdev = "${libdir}/librevozavoz.a"
FILES:${PN}-tools = "${bindir}/revozavoz ${bindir}/revozavoz-sim \
                     ${mandir}/man1/revozavoz.1 ${mandir}/man1/revozavoz-sim.1 \
                     ${docdir}/revozavoz/examples"
FILES:${PN}-examples = "${bindir}/revozavoz-example-daemon ${mandir}/man1/revozavoz-example-daemon.1"
# The library and revozavoz run on any kernel. revozavoz-sim answers system
# calls through seccomp user notification and needs Linux 5.19 or later on
# the target (SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV); it builds against
# kernel headers from 5.14 (SECCOMP_ADDFD_FLAG_SEND). The tools need
# libstdc++ at run time, the library only libc.
RDEPENDS:${PN}-tools = "${PN}"
RDEPENDS:${PN}-examples = "${PN}"
