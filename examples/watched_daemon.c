/* watched_daemon: a daemon kept under the ZAZ system watchdog.
 *
 * Registers, sets its timeout, then loops: it waits for the device's event
 * (or, with --poll, does other work and checks for the event in between) and
 * triggers. SIGTERM or SIGINT makes it release its registration and exit 0;
 * when the device ends the connection it exits 1. --stall-after simulates a
 * hang: it stops triggering and the watchdog expires.
 *
 *   watched_daemon [--name NAME] [--timeout N] [--poll MS] [--stall-after SECONDS]
 *   watched_daemon --help
 *
 * Copy it freely. Build:
 *   cc -std=c99 watched_daemon.c $(pkg-config --cflags --libs revozavoz)
 * (the library has no lib prefix: link it as -l:revozavoz.so.1).
 */
#define _GNU_SOURCE /* ppoll, POLLRDHUP */

#include "revozavoz.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop_requested;

/* argv[0]'s last part, so that messages carry the name it was run by
 * (installed: revozavoz-example-daemon). */
static const char *program = "revozavoz-example-daemon";

static void request_stop(int sig) {
    (void)sig;
    stop_requested = 1;
}

static int fail(const char *what, int32_t code) {
    /* One thread: strerror is safe here. */
    fprintf(stderr, "%s: %s: %s (%s)\n", program, what, watchdog_strerror(code),
            strerror(errno)); /* NOLINT(concurrency-mt-unsafe) */
    return 1;
}

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* The stop signals are blocked everywhere but here, so that one cannot
 * arrive between the check of stop_requested and the wait, and be missed.
 * Waits up to ms (-1: for good) for what events asks of the device; returns
 * 1 when the device ended the connection, else 0 (an event, a signal, or
 * the time is up). */
static int wait_on_device(int fd, short events, long ms, const sigset_t *waiting) {
    struct pollfd device;
    struct timespec limit;
    device.fd = fd;
    device.events = (short)(events | POLLRDHUP);
    device.revents = 0;
    limit.tv_sec = ms / 1000;
    limit.tv_nsec = (ms % 1000) * 1000000L;
    if (ppoll(&device, 1, ms < 0 ? NULL : &limit, waiting) < 0) return 0;
    /* End of file reads as an event too, so it is told apart here. */
    return (device.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

/* A positive decimal that fits an int32_t, or -1. */
static long parse_positive(const char *text) {
    char *end;
    long value;
    errno = 0;
    value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 2147483647L) return -1;
    return value;
}

static void print_usage(FILE *to) {
    fprintf(to, "usage: %s [--name NAME] [--timeout N] [--poll MS] [--stall-after SECONDS]\n", program);
}

/* A usage error: what was wrong, then the usage, on stderr; exit status 2. */
static int usage_error(const char *problem, const char *option) {
    fprintf(stderr, "%s: %s: %s\n", program, option, problem);
    print_usage(stderr);
    return 2;
}

static int help(void) {
    print_usage(stdout);
    printf(
        "A daemon kept under the system watchdog: it registers, sets its timeout and\n"
        "triggers on every event of the device. SIGTERM or SIGINT releases and ends it.\n"
        "  --name NAME            the client's name (default watched_daemon)\n"
        "  --timeout N            the timeout, in the driver's unit (default 10)\n"
        "  --poll MS              check for an event every MS milliseconds instead of waiting\n"
        "  --stall-after SECONDS  stop triggering after SECONDS, so that the watchdog expires\n"
        "  -h, --help             this help\n");
    return 0;
}

int main(int argc, char **argv) {
    const char *name = "watched_daemon";
    long timeout = 10;      /* in the driver's unit */
    long poll_every_ms = 0; /* 0: block in watchdog_wait */
    long stall_after = 0;   /* 0: never */
    struct sigaction action;
    sigset_t stop_signals, waiting;
    struct timespec started;
    int32_t handle;
    int32_t result;
    int i;

    if (argc > 0 && argv[0][0] != '\0') {
        const char *slash = strrchr(argv[0], '/');
        program = slash != NULL && slash[1] != '\0' ? slash + 1 : argv[0];
    }
    for (i = 1; i < argc; ++i) {
        const char *option = argv[i];
        long *number = NULL;
        if (strcmp(option, "--help") == 0 || strcmp(option, "-h") == 0) return help();
        if (strcmp(option, "--timeout") == 0)
            number = &timeout;
        else if (strcmp(option, "--poll") == 0)
            number = &poll_every_ms;
        else if (strcmp(option, "--stall-after") == 0)
            number = &stall_after;
        else if (strcmp(option, "--name") != 0)
            return usage_error("unknown option", option);
        if (i + 1 >= argc) return usage_error("needs a value", option);
        ++i;
        if (number == NULL)
            name = argv[i];
        else if ((*number = parse_positive(argv[i])) < 0)
            return usage_error("needs a positive number", option);
    }

    /* Blocked but inside the waits (wait_on_device), which they interrupt
     * so that we can release. A write to a device that has gone fails with
     * EPIPE rather than killing us. */
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);

    handle = watchdog_register(name);
    if (handle < 0) return fail("register", handle);
    result = watchdog_settimeout(handle, (int32_t)timeout);
    if (result < 0) return fail("timeout", result);
    clock_gettime(CLOCK_MONOTONIC, &started);

    while (!stop_requested) {
        if (stall_after > 0 && seconds_since(&started) >= (double)stall_after) {
            fprintf(stderr, "%s: stalling now (no more triggers)\n", program);
            while (!stop_requested) sigsuspend(&waiting);
            break;
        }
        /* In poll mode the pause stands for the daemon's real work. */
        if (wait_on_device(watchdog_get_fd(handle), poll_every_ms > 0 ? 0 : POLLIN,
                           poll_every_ms > 0 ? poll_every_ms : -1, &waiting)) {
            fprintf(stderr, "%s: the watchdog ended the connection\n", program);
            close(watchdog_get_fd(handle)); /* nothing left to release */
            return 1;
        }
        if (stop_requested) break;
        if (poll_every_ms > 0) {
            result = watchdog_poll(handle);
            if (result == 0) continue; /* no event yet */
        } else {
            result = watchdog_wait(handle); /* the event is there: takes it at once */
        }
        if (result < 0) {
            if (errno == EINTR) continue; /* a signal: the loop checks stop_requested */
            return fail(poll_every_ms > 0 ? "poll" : "wait", result);
        }
        result = watchdog_trigger(handle);
        if (result < 0) return fail("trigger", result);
    }

    result = watchdog_release(handle);
    if (result < 0) return fail("release", result);
    return 0;
}
