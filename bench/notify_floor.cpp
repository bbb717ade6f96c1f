// What the kernel's user-notification path alone carries on this machine:
// the least any seccomp supervisor must do for a trigger, with no driver
// model, log or checks. Clients write "trigger" on a /dev/null descriptor;
// a filter traps those writes, one thread receives each, reads its bytes
// and answers 7, and a second thread sends the event byte PING_MS later.
//
//   revozavoz-notify-floor one [ITERATIONS]
//       one client in a loop, against the same loop untrapped; run it
//       pinned to one CPU, as bench/sim.sh pins the simulator.
//   revozavoz-notify-floor fleet [CLIENTS SECONDS PERIOD_MS PING_MS]
//       one thread per client on an absolute schedule, as revozavoz-fleet
//       (1000 10 17 10); prints the trigger calls and the event bytes'
//       lateness, both by the clients' clock.
//
// It goes through the emulator's own install, receive and answer calls,
// opens nothing but /dev/null, and needs no simulator.
#include "monotonic.hpp"
#include "seccomp_listener.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace emu = revozavoz::emulator;
using revozavoz_bench::ms;
using revozavoz_bench::now;
using revozavoz_bench::ns;
using revozavoz_bench::sleep_until;

constexpr char command[] = "trigger";
constexpr std::size_t command_length = sizeof command - 1;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "revozavoz-notify-floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Writes to descriptors first .. first + count - 1 go to the supervisor.
int install_filter(unsigned first, unsigned count) {
    const emu::filter_program program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first + count, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Installed as the emulator installs its own, so the kernel waits the same way.
    const int listener = emu::install_filter(program);
    if (listener < 0) {
        errno = -listener;
        fail("seccomp");
    }
    return listener;
}

// Memory both sides see, for the clients' figures.
template <class T>
T *shared(std::size_t count) {
    void *p = mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fail("mmap");
    return static_cast<T *>(p);
}

struct channel {
    int to_supervisor[2], to_clients[2];
};

// The child installs the filter and passes its number up; the supervisor
// copies the listener out of it, and says when to start.
pid_t start_clients(channel &c, unsigned first, unsigned count, void (*clients)()) {
    if (pipe(c.to_supervisor) != 0 || pipe(c.to_clients) != 0) fail("pipe");
    const pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        const int listener = install_filter(first, count);
        if (write(c.to_supervisor[1], &listener, sizeof listener) != sizeof listener) _exit(1);
        char word;
        if (read(c.to_clients[0], &word, 1) != 1) _exit(1);
        // The supervisor may run at a real-time priority; the clients do not.
        const sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
        clients();
        _exit(0);
    }
    // Ours closed, so a child that dies early is seen as end of file, not waited for.
    close(c.to_supervisor[1]);
    close(c.to_clients[0]);
    return child;
}

int take_listener(const channel &c, pid_t child) {
    int number;
    if (read(c.to_supervisor[0], &number, sizeof number) != sizeof number) {
        std::fprintf(stderr, "revozavoz-notify-floor: the clients could not install their filter\n");
        std::exit(1);
    }
    const int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    const int listener = process < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, process, number, 0));
    if (listener < 0) fail("pidfd_getfd");
    close(process);
    return listener;
}

void go(const channel &c) {
    if (write(c.to_clients[1], "g", 1) != 1) fail("start the clients");
}

// False, with a message, unless the clients ran to the end.
bool clients_finished(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::fprintf(stderr, "revozavoz-notify-floor: the clients failed; no figures\n");
    return false;
}

// Receives a call, reads its bytes and answers it: the least a supervisor
// does. on_answer(descriptor) runs after each answer.
template <class Then>
void serve(int listener, Then on_answer) {
    emu::notification_buffers buffers;
    char bytes[command_length] = {};
    for (;;) {
        // Waits in the receive itself: the floor has nothing else to wait for.
        buffers.clear_notification();
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &buffers.notification()) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;
            return;
        }
        const seccomp_notif &call = buffers.notification();
        iovec here{bytes, sizeof bytes}, there{reinterpret_cast<void *>(call.data.args[1]), sizeof bytes};
        process_vm_readv(static_cast<pid_t>(call.pid), &here, 1, &there, 1, 0);
        const int fd = static_cast<int>(call.data.args[0]);
        emu::answer_value(listener, buffers, call.id, static_cast<std::int64_t>(command_length));
        on_answer(fd);
    }
}

void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void dup_null_to(int fd) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, fd) != fd) fail("/dev/null at descriptor " + std::to_string(fd));
    close(null);
}

double loop_ns(int fd, long iterations) {
    const ns start = now();
    for (long i = 0; i < iterations; ++i)
        if (write(fd, command, command_length) != static_cast<ssize_t>(command_length)) fail("write");
    return static_cast<double>(now() - start) / static_cast<double>(iterations);
}

constexpr int one_fd = 100;
long one_iterations = 200000;
double *one_result = nullptr;

int one(int argc, char **argv) {
    if (argc > 2) one_iterations = std::atol(argv[2]);
    if (one_iterations < 10) {
        std::fprintf(stderr, "revozavoz-notify-floor: ITERATIONS must be 10 or more\n");
        return 2;
    }
    dup_null_to(one_fd);
    loop_ns(one_fd, one_iterations / 10);
    const double bare = loop_ns(one_fd, one_iterations);
    one_result = shared<double>(1);
    channel c{};
    const pid_t child = start_clients(c, one_fd, 1, [] {
        loop_ns(one_fd, one_iterations / 10);
        *one_result = loop_ns(one_fd, one_iterations);
    });
    const int listener = take_listener(c, child);
    // One CPU for both sides: each hands over to the other on it.
    emu::set_synchronous_wake_up(listener, true);
    std::thread(serve<void (*)(int)>, listener, [](int) {}).detach();
    go(c);
    if (!clients_finished(child)) return 1;
    std::printf("bare %.0f ns  trapped %.0f ns  trapped/bare %.1f\n", bare, *one_result, *one_result / bare);
    return 0;
}

struct fleet_plan {
    int clients = 1000;
    ns seconds = 10, period = 17 * ms, ping = 10 * ms;
    int first_fd = 0;            // client i writes on first_fd + i
    std::size_t per_client = 0;  // room for its figures, a -1 after the last
};
fleet_plan plan;
std::vector<int> event_end;  // the clients' ends of the event sockets
ns *call_took = nullptr, *ping_late = nullptr;

struct due {
    int client;
    ns at;
};
// From the receiving thread to the sender of event bytes: one writer, one reader.
std::vector<due> ring(1 << 16);
std::atomic<std::size_t> answered{0}, sent{0};

void fleet_client(int i, ns start) {
    ns *took = call_took + static_cast<std::size_t>(i) * plan.per_client;
    ns *late = ping_late + static_cast<std::size_t>(i) * plan.per_client;
    const ns end = start + plan.seconds * 1'000'000'000LL;
    char byte;
    for (ns next = start + plan.period * i / plan.clients; next < end;) {
        sleep_until(next);
        while (recv(event_end[static_cast<std::size_t>(i)], &byte, 1, MSG_DONTWAIT) == 1) {
        }
        const ns before = now();
        if (write(plan.first_fd + i, command, command_length) < 0) fail("trigger");
        *took++ = now() - before;
        next += plan.period;
        for (;;) {
            const ns left = next - now();
            pollfd ready{event_end[static_cast<std::size_t>(i)], POLLIN, 0};
            if (poll(&ready, 1, left > 0 ? static_cast<int>((left + ms - 1) / ms) : 0) > 0) {
                *late++ = now() - before - plan.ping;
                recv(ready.fd, &byte, 1, MSG_DONTWAIT);
                break;
            }
            if (now() >= next) break;
        }
    }
    *took = -1;
    *late = -1;
}

void print(const char *what, const ns *figures) {
    std::vector<ns> all;
    for (int i = 0; i < plan.clients; ++i)
        for (const ns *f = figures + static_cast<std::size_t>(i) * plan.per_client; *f != -1; ++f) all.push_back(*f);
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) {
        return static_cast<double>(
                   all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))]) /
               ms;
    };
    std::printf("%-18s %8zu (%.0f/s)  p50 %.3f  p99 %.3f  p999 %.3f  max %.3f ms\n", what, all.size(),
                static_cast<double>(all.size()) / static_cast<double>(plan.seconds), at(0.5), at(0.99), at(0.999),
                at(1.0));
}

int fleet(int argc, char **argv) {
    const auto number = [&](int i, ns fallback) { return i < argc ? std::atoll(argv[i]) : fallback; };
    plan.clients = static_cast<int>(number(2, plan.clients));
    plan.seconds = number(3, plan.seconds);
    plan.period = number(4, plan.period / ms) * ms;
    plan.ping = number(5, plan.ping / ms) * ms;
    if (plan.clients < 1 || plan.period <= 0 || plan.seconds <= 0) {
        std::fprintf(stderr, "revozavoz-notify-floor: CLIENTS, SECONDS and PERIOD_MS must be positive\n");
        return 2;
    }
    if (plan.ping < 0 || plan.ping >= plan.period) {
        std::fprintf(stderr, "revozavoz-notify-floor: PING_MS must be 0 or more and less than PERIOD_MS\n");
        return 2;
    }
    raise_descriptor_limit();
    std::vector<int> supervisor_end;
    for (int i = 0; i < plan.clients; ++i) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("socketpair");
        supervisor_end.push_back(ends[0]);
        event_end.push_back(ends[1]);
    }
    plan.first_fd = supervisor_end.back() + 16;
    for (int i = 0; i < plan.clients; ++i) dup_null_to(plan.first_fd + i);
    plan.per_client = static_cast<std::size_t>(plan.seconds * 1'000'000'000LL / plan.period + 2);
    call_took = shared<ns>(plan.per_client * static_cast<std::size_t>(plan.clients));
    ping_late = shared<ns>(plan.per_client * static_cast<std::size_t>(plan.clients));
    channel c{};
    const pid_t child = start_clients(c, static_cast<unsigned>(plan.first_fd), static_cast<unsigned>(plan.clients), [] {
        // The schedule begins once every thread is there, so none starts in a burst.
        static std::atomic<ns> start{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < plan.clients; ++i)
            threads.emplace_back([i] {
                while (start.load() == 0) sleep_until(now() + ms);
                fleet_client(i, start.load());
            });
        start.store(now() + 100 * ms);
        for (auto &t : threads) t.join();
    });
    const int listener = take_listener(c, child);
    std::thread(serve<void (*)(int)>, listener, [](int fd) {
        const std::size_t n = answered.load(std::memory_order_relaxed);
        // Full only if calls come faster than ring.size() in PING_MS: that byte is not sent.
        if (n - sent.load(std::memory_order_acquire) >= ring.size()) return;
        ring[n % ring.size()] = {fd - plan.first_fd, now() + plan.ping};
        answered.store(n + 1, std::memory_order_release);
    }).detach();
    const int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (process < 0) fail("pidfd_open");
    go(c);
    for (;;) {
        const std::size_t next = sent.load(std::memory_order_relaxed);
        if (next == answered.load(std::memory_order_acquire)) {
            pollfd gone{process, POLLIN, 0};
            if (poll(&gone, 1, 1) > 0) break;
            continue;
        }
        const due d = ring[next % ring.size()];
        if (d.at > now()) sleep_until(d.at);
        // A client that has finished no longer reads.
        send(supervisor_end[static_cast<std::size_t>(d.client)], "p", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        sent.store(next + 1, std::memory_order_release);
    }
    if (!clients_finished(child)) return 1;
    print("trigger call", call_took);
    print("event byte late", ping_late);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "one") return one(argc, argv);
    if (mode == "fleet") return fleet(argc, argv);
    std::fprintf(stderr,
                 "usage: revozavoz-notify-floor one [ITERATIONS]\n"
                 "       revozavoz-notify-floor fleet [CLIENTS SECONDS PERIOD_MS PING_MS]\n");
    return 2;
}
