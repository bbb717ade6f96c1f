// What a program pays for running under revozavoz-sim: the library's trigger
// on /dev/watchdog, and calls on unrelated files, timed the same way with
// and without the simulator. Prints one line per call, "NAME NS", the
// fastest of several rounds. Run through bench/sim.sh, which puts /dev/null
// at /dev/watchdog in a private mount namespace for the run without it.
#include "revozavoz.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int rounds = 7;

template <class Call>
double fastest_ns(long iterations, Call call) {
    for (long i = 0; i < iterations / 10; ++i) call();  // warm-up
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < iterations; ++i) call();
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(iterations));
    }
    return best;
}

bool failed = false;

void check(bool ok, const char *what) {
    if (!ok && !failed) std::fprintf(stderr, "revozavoz-sim-calls: %s failed\n", what);
    failed = failed || !ok;
}

}  // namespace

int main(int argc, char **argv) {
    const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    const std::string scratch = std::string(argc > 2 ? argv[2] : "/tmp") + "/revozavoz-sim-calls";

    const int32_t handle = watchdog_register("sim-calls");
    if (handle < 1) {
        std::fprintf(stderr, "revozavoz-sim-calls: register: %s\n", watchdog_strerror(handle));
        return 1;
    }
    // Long enough for every round, so no expiry interrupts them.
    check(watchdog_settimeout(handle, 3600) == 0, "settimeout");
    const double trigger = fastest_ns(iterations, [&] { check(watchdog_trigger(handle) == 0, "trigger"); });

    // With the registration still open, as in a daemon that writes its log:
    // the simulator then has to tell each descriptor from the device's.

    const char line[64] = "an unrelated line of text, as a daemon's own log would have it\n";
    const double open_write_close = fastest_ns(iterations, [&] {
        const int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        check(fd >= 0 && write(fd, line, sizeof line) == sizeof line, "open and write");
        close(fd);
    });
    const int file = open(scratch.c_str(), O_RDWR | O_CLOEXEC);
    check(file >= 0, "open");
    const double write_file = fastest_ns(iterations, [&] { check(pwrite(file, line, sizeof line, 0) > 0, "write"); });
    const double read_file = fastest_ns(iterations, [&] {
        char back[sizeof line];
        check(pread(file, back, sizeof back, 0) == sizeof back, "pread");
    });
    const double plain_read = fastest_ns(iterations, [&] {
        char back[sizeof line];
        lseek(file, 0, SEEK_SET);
        check(read(file, back, sizeof back) == sizeof back, "read");
    });
    const double fstat_file = fastest_ns(iterations, [&] {
        struct stat status;
        check(fstat(file, &status) == 0, "fstat");
    });
    close(file);
    unlink(scratch.c_str());
    // Outside the device's range of descriptors: straight to the kernel.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    check(null >= 0, "open of /dev/null");
    const double write_null = fastest_ns(iterations, [&] { check(write(null, line, 1) == 1, "write of /dev/null"); });
    const double fstat_null = fastest_ns(iterations, [&] {
        struct stat status;
        check(fstat(null, &status) == 0, "fstat of /dev/null");
    });
    close(null);
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    const double send_recv = fastest_ns(iterations, [&] {
        char byte;
        check(send(pair[0], line, 1, 0) == 1 && recv(pair[1], &byte, 1, 0) == 1, "send and recv");
    });
    close(pair[0]);
    close(pair[1]);
    // Never trapped: what a call costs under the filter alone.
    const double getpid_call = fastest_ns(iterations, [] { check(syscall(SYS_getpid) > 0, "getpid"); });
    check(watchdog_release(handle) == 0, "release");

    std::printf("trigger %.1f\n", trigger);
    std::printf("open_write_close %.1f\n", open_write_close);
    std::printf("pwrite %.1f\n", write_file);
    std::printf("pread %.1f\n", read_file);
    std::printf("lseek_read %.1f\n", plain_read);
    std::printf("fstat %.1f\n", fstat_file);
    std::printf("write_null %.1f\n", write_null);
    std::printf("fstat_null %.1f\n", fstat_null);
    std::printf("send_recv %.1f\n", send_recv);
    std::printf("getpid %.1f\n", getpid_call);
    return failed ? 1 : 0;
}
