SUMMARY = "Client library of the system watchdog, with its command-line client and simulator"
DESCRIPTION = "revozavoz.so.1 lets a process take part in the system watchdog \
behind /dev/watchdog: register, trigger, take events and release. It needs \
nothing but libc. revozavoz runs the operations from the shell and bridges \
sd_notify watchdog messages; revozavoz-sim runs programs against an emulated \
device."
SECTION = "libs"
# The project has not chosen a licence yet; set LICENSE and LIC_FILES_CHKSUM
# when it does.
LICENSE = "CLOSED"

# Point REVOZAVOZ_GIT at your mirror of the repository, and pin SRCREV.
REVOZAVOZ_GIT ?= "git://git.example.org/revozavoz.git;protocol=https;branch=main"
SRC_URI = "${REVOZAVOZ_GIT}"
SRCREV = "${AUTOREV}"
PV = "1.0.0+git${SRCPV}"
S = "${WORKDIR}/git"

inherit cmake pkgconfig

# The tests need GoogleTest and the emulator's kernel features on the build
# host; a target build does without them.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DREVOZAVOZ_BUILD_BENCHMARKS=OFF -DREVOZAVOZ_WERROR=OFF"

PACKAGECONFIG ??= "tools"
PACKAGECONFIG[tools] = "-DREVOZAVOZ_BUILD_TOOLS=ON,-DREVOZAVOZ_BUILD_TOOLS=OFF,cli11"
PACKAGECONFIG[static] = "-DREVOZAVOZ_BUILD_STATIC=ON,-DREVOZAVOZ_BUILD_STATIC=OFF"

PACKAGES =+ "${PN}-tools"

# The library's file name is its SONAME and has no lib prefix, so the
# default patterns (lib*.so.*) do not find it.
FILES:${PN} = "${libdir}/revozavoz.so.1"
FILES:${PN}-dev = "${includedir}/revozavoz.h ${includedir}/revozavoz.hpp \
                   ${libdir}/pkgconfig/revozavoz.pc ${libdir}/cmake/revozavoz \
                   ${libdir}/librevozavoz.so ${mandir}/man3"
FILES:${PN}-staticdev = "${libdir}/librevozavoz.a"
FILES:${PN}-tools = "${bindir}/revozavoz ${bindir}/revozavoz-sim ${bindir}/revozavoz-example-daemon ${mandir}/man1 \
                     ${docdir}/revozavoz/examples"
# revozavoz-sim answers system calls through seccomp user notification
# (Linux 5.14 or later on the target).
RDEPENDS:${PN}-tools = "${PN}"
