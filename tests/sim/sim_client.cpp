// A program for the end-to-end tests to run under revozavoz-sim: each mode is
// one way a real client behaves (or misbehaves), through the real library.
#include "revozavoz.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what, int32_t code) {
    std::fprintf(stderr, "sim_client: %s: %s (%s)\n", what.c_str(), watchdog_strerror(code), strerrordesc_np(errno));
    _exit(1);  // from any thread, at once
}

int32_t must(const std::string &what, int32_t code) {
    if (code < 0) die(what, code);
    return code;
}

// Registers, then takes `events` device events, triggering after each.
void watched(const std::string &name, int32_t timeout, int events) {
    const int32_t handle = must("register " + name, watchdog_register(name.c_str()));
    must("timeout", watchdog_settimeout(handle, timeout));
    for (int i = 0; i < events; ++i) {
        must("wait", watchdog_wait(handle));
        must("trigger", watchdog_trigger(handle));
    }
    must("release", watchdog_release(handle));
}

void write_pid(const char *path) { std::ofstream(path, std::ios::app) << getpid() << "\n"; }

// The test's go-ahead: it has seen what was written (the host's pid of a
// process in the simulator's pid namespace can be had only while it lives).
void until_told(const std::string &path) {
    while (access(path.c_str(), F_OK) != 0) usleep(1000);
}

// Forks a process that leaves our group and session, ignores SIGTERM and
// would run for ever; returns once its pid is in path.
void leave_orphan(const char *path) {
    int written[2];
    if (pipe(written) != 0) _exit(1);
    if (fork() == 0) {
        setsid();
        if (fork() == 0) {
            signal(SIGTERM, SIG_IGN);
            write_pid(path);
            close(written[1]);
            for (;;) pause();
        }
        _exit(0);
    }
    close(written[1]);
    char end;
    while (read(written[0], &end, 1) > 0) {
    }
    wait(nullptr);
}

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

void sleep_until_ns(std::int64_t at) {
    const timespec t{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

volatile sig_atomic_t stop = 0;
void on_term(int) { stop = 1; }

std::string result_text(int32_t code) {
    return code < 0 ? std::to_string(code) + "/" + strerrorname_np(errno) : std::string("ok");
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto arg = [&](int i) {
        int value = 0;
        if (i < argc) std::from_chars(argv[i], argv[i] + std::strlen(argv[i]), value);
        return value;
    };

    if (mode == "exit") {  // exit CODE: a healthy client, then that status
        watched("exit", 1000, 1);
        return arg(2);
    }
    if (mode == "signal") {  // signal N: a healthy client, then killed by N
        watched("signal", 1000, 1);
        signal(arg(2), SIG_DFL);
        raise(arg(2));
        return 1;
    }
    if (mode == "fork") {
        // A registration inherited over fork is triggered by the child, and
        // each process also has one of its own.
        const int32_t shared = must("register", watchdog_register("shared"));
        must("timeout", watchdog_settimeout(shared, 2000));
        const pid_t child = fork();
        if (child == 0) {
            must("child trigger", watchdog_trigger(shared));
            watched("child", 1000, 2);
            _exit(0);
        }
        watched("parent", 1000, 2);
        int status = 0;
        waitpid(child, &status, 0);
        must("release", watchdog_release(shared));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if (mode == "threads") {  // threads N: N registrations, one per thread
        std::vector<std::thread> threads;
        threads.reserve(static_cast<std::size_t>(arg(2)));
        for (int i = 0; i < arg(2); ++i) threads.emplace_back(watched, "thread-" + std::to_string(i), 1000, 2);
        for (auto &t : threads) t.join();
        return 0;
    }
    if (mode == "flood") {  // flood COUNT SEED: random records, then a clean release
        const int32_t handle = must("register", watchdog_register("flood"));
        const int fd = watchdog_get_fd(handle);
        std::mt19937 random(static_cast<unsigned>(arg(3)));
        const char *words[] = {"trigger", "timeout ", "register ", "init-start ", "start ", "release", ""};
        long refused = 0, other = 0;
        std::vector<char> record;
        for (int i = 0; i < arg(2); ++i) {
            // Mostly short, now and then far longer than any command.
            const std::size_t length = random() % 16 == 0 ? random() % 70000 : random() % 100;
            record.assign(length, 0);
            std::generate(record.begin(), record.end(), [&] { return static_cast<char>(random()); });
            const std::string word = words[random() % 7];
            // Never a clean release, nor a number that would arm a countdown
            // or a phase, nor an announcement: the run must stay healthy.
            if (word == "start ") record.resize(std::max<std::size_t>(length, 80));
            if (word != "release" && record.size() >= word.size()) std::memcpy(record.data(), word.data(), word.size());
            if (word == "release" || word == "timeout " || word == "init-start ") record.push_back('x');
            const ssize_t n = write(fd, record.data(), record.size());
            if (n < 0 && errno == EINVAL)
                ++refused;
            else if (n < 0)
                ++other;
        }
        must("timeout after flood", watchdog_settimeout(handle, 5000));
        must("trigger after flood", watchdog_trigger(handle));
        must("release", watchdog_release(handle));
        std::printf("refused %ld other %ld\n", refused, other);
        return other == 0 ? 0 : 1;
    }
    if (mode == "probe") {  // the library's results under the simulator's faults
        const int32_t first = watchdog_register("probe");
        std::printf("register=%s", result_text(first).c_str());
        if (first > 0) {
            const int32_t second = watchdog_register("probe-2");
            std::printf(" again=%s", result_text(second).c_str());
            const int32_t trigger = watchdog_trigger(first);
            std::printf(" trigger=%s", result_text(trigger).c_str());
            if (second > 0) watchdog_release(second);
            watchdog_release(first);
        }
        std::printf("\n");
        return 0;
    }
    if (mode == "late") {  // late TIMEOUT_MS N: each of N triggers comes 0.1 ms after its deadline
        const int32_t handle = must("register", watchdog_register("late"));
        must("timeout", watchdog_settimeout(handle, arg(2)));
        must("trigger", watchdog_trigger(handle));
        // The countdown began, at the latest, when the write returned.
        std::int64_t began = now_ns();
        for (int i = 0; i < arg(3); ++i) {
            sleep_until_ns(began + arg(2) * 1'000'000LL + 100'000);
            must("late trigger", watchdog_trigger(handle));
            began = now_ns();
        }
        must("release", watchdog_release(handle));
        return 0;
    }
    if (mode == "paced") {  // paced NAME TIMEOUT GAP...: each trigger GAP after the one before, then a release
        const int32_t handle = must("register", watchdog_register(argv[2]));
        // Where it may (as root), ahead of the machine's other work, so that
        // its gaps are the ones asked for.
        const sched_param ahead{.sched_priority = 1};
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &ahead);
        must("timeout", watchdog_settimeout(handle, arg(3)));
        std::int64_t began = now_ns();  // the countdown began, at the latest, when the write returned
        for (int i = 4; i < argc; ++i) {
            sleep_until_ns(began + arg(i) * 1'000'000LL);
            must("paced trigger", watchdog_trigger(handle));
            began = now_ns();
        }
        must("release", watchdog_release(handle));
        return 0;
    }
    if (mode == "crowd") {  // crowd THREADS MS KEPT: THREADS threads trigger flat out beside one kept client
        // The kept client triggers for MS and at least KEPT times, however
        // slowly its calls are served; the crowd lasts as long as it does.
        const std::int64_t end = now_ns() + arg(3) * 1'000'000LL;
        std::atomic<bool> kept_done{false};
        const int32_t kept = must("register", watchdog_register("kept"));
        std::vector<std::thread> crowd;
        for (int i = 0; i < arg(2); ++i)
            crowd.emplace_back([&kept_done, i] {
                // No timeout: these triggers start no countdown, they only load the queue.
                const int32_t handle = must("register", watchdog_register(("crowd-" + std::to_string(i)).c_str()));
                while (!kept_done) must("crowd trigger", watchdog_trigger(handle));
                must("release", watchdog_release(handle));
            });
        // Each trigger is made well inside the countdown the last one began,
        // however long the calls wait to be served. Where it may (as root),
        // the kept thread runs ahead of the machine's other work, so that a
        // loaded machine cannot make it late by itself; the crowd does not.
        const sched_param ahead{.sched_priority = 1};
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &ahead);
        must("timeout", watchdog_settimeout(kept, 20));
        int triggers = 0;
        while (now_ns() < end || triggers < arg(4)) {
            sleep_until_ns(now_ns() + 5'000'000);
            must("kept trigger", watchdog_trigger(kept));
            ++triggers;
        }
        must("release", watchdog_release(kept));
        kept_done = true;
        for (auto &t : crowd) t.join();
        std::printf("kept %d\n", triggers);
        return 0;
    }
    if (mode == "unfinished") {  // an init phase and an announcement left open
        must("init-start", watchdog_init_start(60000));
        must("announce", watchdog_announce("never", 60000));
        return 0;
    }
    if (mode == "releasers") {  // releasers N: N processes, each releases on SIGTERM; ends once all registered
        int ready[2];
        if (pipe(ready) != 0) return 1;
        sigset_t term, none;
        sigemptyset(&term);
        sigemptyset(&none);
        sigaddset(&term, SIGTERM);
        for (int i = 0; i < arg(2); ++i) {
            if (fork() != 0) continue;
            close(ready[0]);
            struct sigaction action {};
            action.sa_handler = on_term;
            sigaction(SIGTERM, &action, nullptr);
            sigprocmask(SIG_BLOCK, &term, nullptr);  // taken only in sigsuspend: none is missed
            const int32_t handle = must("register", watchdog_register(("releaser-" + std::to_string(i)).c_str()));
            must("timeout", watchdog_settimeout(handle, 60000));
            (void)!write(ready[1], "r", 1);
            close(ready[1]);
            while (!stop) sigsuspend(&none);
            must("release", watchdog_release(handle));
            _exit(0);
        }
        close(ready[1]);
        char byte;
        for (int i = 0; i < arg(2); ++i)
            if (read(ready[0], &byte, 1) != 1) return 1;
        return 0;
    }
    if (mode == "held") {  // held: triggers once, then releases on SIGTERM or SIGINT
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGINT);
        sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
        const int32_t handle = must("register", watchdog_register("held"));
        must("timeout", watchdog_settimeout(handle, 600000));
        must("trigger", watchdog_trigger(handle));
        int taken = 0;
        sigwait(&stop_signals, &taken);
        must("release", watchdog_release(handle));
        return 0;
    }
    if (mode == "orphan") {  // orphan PIDFILE: ends once PIDFILE.go exists, leaving a process behind
        watched("orphan", 1000, 1);
        leave_orphan(argv[2]);
        until_told(std::string(argv[2]) + ".go");
        return 0;
    }
    if (mode == "hang") {  // hang PIDFILE: registered, with a child, until killed
        const int32_t handle = must("register", watchdog_register("hang"));
        must("timeout", watchdog_settimeout(handle, 100000));
        write_pid(argv[2]);  // the program's own pid comes first
        if (fork() == 0) {
            write_pid(argv[2]);
            for (;;) pause();
        }
        for (;;) pause();
    }
    std::fprintf(stderr, "sim_client: unknown mode %s\n", mode.c_str());
    return 2;
}
