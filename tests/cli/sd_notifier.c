/* A daemon that speaks the sd_notify protocol, scripted by its arguments:
 *   send TEXT           one datagram to $NOTIFY_SOCKET, then a barrier: a
 *                       BARRIER=1 datagram with a pipe's write end, and a
 *                       wait until the receiver has closed it, as
 *                       systemd-notify and sd_notify_barrier() do
 *   orphan-send TEXT    the same from a grandchild orphaned by a double fork
 *   send-fd TEXT        the same with a pipe's write end attached; goes on
 *                       once the receiver has closed its copy
 *   expect-env NAME V   exit 99 unless $NAME is V ("-": unset, "$pid": our pid)
 *   publish FILE        write $NOTIFY_SOCKET into FILE, then wait for FILE.go
 *   touch FILE          create FILE
 *   stop-parent         send SIGTERM to the parent, then wait for a signal
 *   count-signals FILE  write "PID PPID" into FILE, count every signal a
 *                       supervisor forwards; 500 ms after the first SIGTERM
 *                       write the counts into FILE.count ("TERM=1 HUP=0 ...")
 *                       and exit 0 (exit 90 after 15 s without one)
 *   main-child SECONDS  fork a child that sleeps SECONDS, sends WATCHDOG=1 and
 *                       exits 0, and send MAINPID= naming it
 *   fork-main           fork; the child goes on with the steps after this
 *                       one, the parent sends MAINPID= naming it and exits 0
 *   sleep MS            sleep MS milliseconds
 *   new-session         as fork-main, with the child in a session of its own
 *   raise SIGNAL        kill ourselves with signal number SIGNAL
 *   exit N              exit with status N
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* One thread only, so the environment is read without a lock. */
static const char *environment(const char *name) { return getenv(name); /* NOLINT(concurrency-mt-unsafe) */ }

static int number(const char *text) { return (int)strtol(text, NULL, 10); }

/* Sends text, with passed (when not -1) attached as SCM_RIGHTS. */
static void notify_with(const char *text, int passed) {
    const char *path = environment("NOTIFY_SOCKET");
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (path == NULL || strlen(path) >= sizeof address.sun_path) _exit(98);
    memcpy(address.sun_path, path, strlen(path) + 1);
    struct iovec data = {(void *)text, strlen(text)};
    union {
        struct cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr message = {.msg_name = &address, .msg_namelen = sizeof address, .msg_iov = &data, .msg_iovlen = 1};
    if (passed >= 0) {
        message.msg_control = control.space;
        message.msg_controllen = sizeof control.space;
        struct cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &passed, sizeof passed);
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || sendmsg(fd, &message, 0) < 0) _exit(97);
    close(fd);
}

static void notify(const char *text) { notify_with(text, -1); }

static void notify_and_wait(const char *text) {
    notify(text);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) _exit(96);
    notify_with("BARRIER=1", ends[1]);
    close(ends[1]);
    struct pollfd closed = {ends[0], POLLIN, 0};
    if (poll(&closed, 1, 5000) != 1) _exit(92);
    close(ends[0]);
}

static void notify_passing_a_pipe(const char *text) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) _exit(96);
    notify_with(text, ends[1]);
    close(ends[1]);
    char byte;
    while (read(ends[0], &byte, 1) > 0) {
    }
    close(ends[0]);
}

static void nap(void) {
    struct timespec pause = {0, 10L * 1000 * 1000};
    nanosleep(&pause, NULL);
}

static const int counted[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};
static const char *const counted_names[] = {"TERM", "HUP", "INT", "QUIT", "USR1", "USR2", "WINCH"};
#define COUNTED (sizeof counted / sizeof counted[0])
static volatile sig_atomic_t counts[COUNTED];

static void count_signal(int number) {
    for (size_t i = 0; i < COUNTED; ++i)
        if (counted[i] == number) ++counts[i];
}

static void write_file(const char *path, const char *text) {
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    FILE *file = fopen(temporary, "w");
    if (file == NULL) _exit(95);
    fputs(text, file);
    fclose(file);
    if (rename(temporary, path) != 0) _exit(95);
}

static int count_signals(const char *path) {
    struct sigaction action = {.sa_handler = count_signal};
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < COUNTED; ++i) sigaction(counted[i], &action, NULL);
    char line[4096];
    snprintf(line, sizeof line, "%d %d\n", (int)getpid(), (int)getppid());
    write_file(path, line);
    for (int waited = 0; counts[0] == 0; ++waited) {
        if (waited > 1500) return 90;
        nap();
    }
    for (int settle = 0; settle < 50; ++settle) nap();
    size_t used = 0;
    for (size_t i = 0; i < COUNTED; ++i)
        used += (size_t)snprintf(line + used, sizeof line - used, "%s%s=%d", i ? " " : "", counted_names[i],
                                 (int)counts[i]);
    char count_path[4096];
    snprintf(count_path, sizeof count_path, "%s.count", path);
    write_file(count_path, line);
    return 0;
}

static void main_child(const char *seconds) {
    pid_t child = fork();
    if (child == 0) {
        struct timespec pause = {number(seconds), 0};
        nanosleep(&pause, NULL);
        notify_and_wait("WATCHDOG=1");
        _exit(0);
    }
    char text[64];
    snprintf(text, sizeof text, "MAINPID=%d", (int)child);
    notify_and_wait(text);
}

static void orphan_notify(const char *text) {
    int done[2];
    if (pipe(done) != 0) _exit(96);
    pid_t child = fork();
    if (child == 0) {
        pid_t first_parent = getppid();
        if (fork() == 0) {
            close(done[0]);
            while (getppid() == first_parent) nap();
            /* Waits for the barrier: a sender that exits before its
               message is read cannot be told from a stranger. */
            notify_and_wait(text);
            _exit(0); /* closing done tells the script to go on */
        }
        _exit(0);
    }
    close(done[1]);
    waitpid(child, NULL, 0);
    char byte;
    while (read(done[0], &byte, 1) > 0) {
    }
    close(done[0]);
}

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *step = argv[i];
        const char *arg = i + 1 < argc ? argv[i + 1] : "";
        if (strcmp(step, "send") == 0) {
            notify_and_wait(arg);
            ++i;
        } else if (strcmp(step, "fork-main") == 0 || strcmp(step, "new-session") == 0) {
            pid_t child = fork();
            if (child < 0) return 96;
            if (child > 0) {
                char text[64];
                snprintf(text, sizeof text, "MAINPID=%d", (int)child);
                notify_and_wait(text);
                return 0;
            }
            if (strcmp(step, "new-session") == 0 && setsid() < 0) return 91;
        } else if (strcmp(step, "sleep") == 0) {
            struct timespec pause = {number(arg) / 1000, (number(arg) % 1000) * 1000L * 1000};
            nanosleep(&pause, NULL);
            ++i;
        } else if (strcmp(step, "send-fd") == 0) {
            notify_passing_a_pipe(arg);
            ++i;
        } else if (strcmp(step, "orphan-send") == 0) {
            orphan_notify(arg);
            ++i;
        } else if (strcmp(step, "expect-env") == 0 && i + 2 < argc) {
            const char *value = environment(arg);
            const char *want = argv[i + 2];
            char pid[32];
            if (strcmp(want, "$pid") == 0) {
                snprintf(pid, sizeof pid, "%d", (int)getpid());
                want = pid;
            }
            if (strcmp(want, "-") == 0 ? value != NULL : value == NULL || strcmp(value, want) != 0) {
                fprintf(stderr, "sd_notifier: %s is %s, not %s\n", arg, value ? value : "unset", want);
                return 99;
            }
            i += 2;
        } else if (strcmp(step, "publish") == 0) {
            FILE *file = fopen(arg, "w");
            if (file == NULL) return 95;
            fprintf(file, "%s", environment("NOTIFY_SOCKET"));
            fclose(file);
            char go[4096];
            snprintf(go, sizeof go, "%s.go", arg);
            while (access(go, F_OK) != 0) nap();
            ++i;
        } else if (strcmp(step, "touch") == 0) {
            FILE *file = fopen(arg, "w");
            if (file) fclose(file);
            ++i;
        } else if (strcmp(step, "stop-parent") == 0) {
            kill(getppid(), SIGTERM);
            for (;;) pause();
        } else if (strcmp(step, "count-signals") == 0) {
            return count_signals(arg);
        } else if (strcmp(step, "main-child") == 0) {
            main_child(arg);
            ++i;
        } else if (strcmp(step, "raise") == 0) {
            signal(number(arg), SIG_DFL);
            raise(number(arg));
            return 94;
        } else if (strcmp(step, "exit") == 0) {
            return number(arg);
        } else {
            fprintf(stderr, "sd_notifier: unknown step %s\n", step);
            return 93;
        }
    }
    return 0;
}
