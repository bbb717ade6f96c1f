// What a heartbeat costs revozavoz run: the program it runs sends COUNT
// datagrams of WATCHDOG=1 to NOTIFY_SOCKET as fast as the bridge takes them,
// then a barrier, either itself ("main") or from a child ("child", which
// --notify-access=all lets through). Prints the wall time per heartbeat and
// the bridge's own CPU time per heartbeat, read from its CPU clock.
//
//   revozavoz run --type=simple --name bench -- revozavoz-bridge-heartbeat main|child [COUNT]
//
// bench/bridge.sh runs it with /dev/null standing in for /dev/watchdog.
#include "monotonic.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using revozavoz_bench::now;
using revozavoz_bench::ns;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "revozavoz-bridge-heartbeat: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

ns cpu_of(clockid_t clock) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0) fail("clock_gettime of the bridge");
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// A barrier: when the bridge has closed the pipe passed with it, it has
// taken every datagram before it.
void barrier(int fd, const sockaddr_un &to) {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) fail("pipe");
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    char text[] = "BARRIER=1";
    iovec data{text, sizeof text - 1};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un *>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &ends[1], sizeof(int));
    if (sendmsg(fd, &message, 0) < 0) fail("sendmsg");
    close(ends[1]);
    pollfd closed{ends[0], POLLIN, 0};
    if (poll(&closed, 1, 60'000) != 1) fail("the barrier");
    close(ends[0]);
}

void heartbeat(int fd, const sockaddr_un &to) {
    if (sendto(fd, "WATCHDOG=1", 10, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 10) fail("sendto");
}

double us_each(ns total, long count) { return static_cast<double>(total) / 1e3 / static_cast<double>(count); }

// COUNT heartbeats in a stream, as fast as the bridge takes them, then a
// barrier; then COUNT / 10 heartbeats each followed by a barrier, as a
// daemon that waits for the bridge (systemd-notify) sends them.
void beat(const sockaddr_un &to, long count, clockid_t bridge, const char *who) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const ns cpu_before = cpu_of(bridge), start = now();
    for (long i = 0; i < count; ++i) heartbeat(fd, to);
    barrier(fd, to);
    const ns wall = now() - start, cpu = cpu_of(bridge) - cpu_before;
    const long waited = std::max(1L, count / 10);
    const ns round_start = now();
    for (long i = 0; i < waited; ++i) {
        heartbeat(fd, to);
        barrier(fd, to);
    }
    const ns waited_total = now() - round_start;
    std::printf("%-5s %8ld heartbeats  %9.2f us each, %9.2f us with a barrier  bridge CPU %9.2f us each\n", who, count,
                us_each(wall, count), us_each(waited_total, waited), us_each(cpu, count));
    close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20'000;
    const char *path = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): one thread
    if ((mode != "main" && mode != "child") || count <= 0 || path == nullptr || path[0] != '/') {
        std::fprintf(stderr, "usage: revozavoz run --name NAME -- %s main|child [COUNT] (needs NOTIFY_SOCKET)\n",
                     argv[0]);
        return 2;
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path, sizeof to.sun_path - 1);
    clockid_t bridge{};
    if (clock_getcpuclockid(getppid(), &bridge) != 0) fail("the bridge's CPU clock");
    if (mode == "main") {
        beat(to, count, bridge, "main");
        return 0;
    }
    const pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        beat(to, count, bridge, "child");
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
