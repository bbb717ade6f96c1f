/* watched_daemon: a daemon kept under the ZAZ system watchdog.
 *
 * Registers, sets its timeout, then loops: it waits for the device's event
 * (or, with --poll, does other work and checks for the event in between) and
 * triggers. SIGTERM or SIGINT makes it release its registration and exit 0.
 * --stall-after simulates a hang: it stops triggering and the watchdog
 * expires.
 *
 *   watched_daemon [--name NAME] [--timeout N] [--poll MS] [--stall-after SECONDS]
 *
 * Copy it freely. Build:
 *   cc -std=c99 watched_daemon.c $(pkg-config --cflags --libs revozavoz)
 * (the library has no lib prefix: link it as -l:revozavoz.so.1).
 */
#define _POSIX_C_SOURCE 200809L

#include "revozavoz.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop_requested;

static void request_stop(int sig) {
    (void)sig;
    stop_requested = 1;
}

static int fail(const char *what, int32_t code) {
    /* One thread: strerror is safe here. */
    fprintf(stderr, "watched_daemon: %s: %s (%s)\n", what, watchdog_strerror(code),
            strerror(errno)); /* NOLINT(concurrency-mt-unsafe) */
    return 1;
}

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

static void sleep_ms(long ms) {
    struct timespec pause_for;
    pause_for.tv_sec = ms / 1000;
    pause_for.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&pause_for, NULL); /* a signal cuts it short, which is what we want */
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

static int usage(void) {
    fprintf(stderr, "usage: watched_daemon [--name NAME] [--timeout N] [--poll MS] [--stall-after SECONDS]\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *name = "watched_daemon";
    long timeout = 10;       /* in the driver's unit */
    long poll_every_ms = 0;  /* 0: block in watchdog_wait */
    long stall_after = 0;    /* 0: never */
    struct sigaction action;
    struct timespec started;
    int32_t handle;
    int32_t result;
    int i;

    for (i = 1; i < argc; ++i) {
        const char *option = argv[i];
        if (i + 1 >= argc) return usage();
        if (strcmp(option, "--name") == 0) {
            name = argv[++i];
        } else if (strcmp(option, "--timeout") == 0) {
            if ((timeout = parse_positive(argv[++i])) < 0) return usage();
        } else if (strcmp(option, "--poll") == 0) {
            if ((poll_every_ms = parse_positive(argv[++i])) < 0) return usage();
        } else if (strcmp(option, "--stall-after") == 0) {
            if ((stall_after = parse_positive(argv[++i])) < 0) return usage();
        } else {
            return usage();
        }
    }

    /* No SA_RESTART: a signal must interrupt watchdog_wait (it returns
     * WATCHDOG_ERR_MISC with errno EINTR) so that we can release. */
    memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    handle = watchdog_register(name);
    if (handle < 0) return fail("register", handle);
    result = watchdog_settimeout(handle, (int32_t)timeout);
    if (result < 0) return fail("timeout", result);
    clock_gettime(CLOCK_MONOTONIC, &started);

    while (!stop_requested) {
        if (stall_after > 0 && seconds_since(&started) >= (double)stall_after) {
            fprintf(stderr, "watched_daemon: stalling now (no more triggers)\n");
            while (!stop_requested) sleep_ms(1000);
            break;
        }
        if (poll_every_ms > 0) {
            sleep_ms(poll_every_ms); /* the daemon's real work goes here */
            result = watchdog_poll(handle);
            if (result == 0) continue; /* no event yet */
        } else {
            result = watchdog_wait(handle);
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
