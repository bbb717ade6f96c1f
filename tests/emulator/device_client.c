/* A program for the cross-process host to run.
 *   threads   opens the device once and triggers it from four threads at once
 *   io_uring  exits 0 when io_uring_setup fails with ENOSYS
 *   node      exits 0 when device descriptors answer as the node would, else
 *             the number of the first check that failed
 *   unrelated N  with the device open, N writes, fstats and send+recv pairs
 *             on other descriptors, then one trigger
 *   write FD TEXT...  writes each TEXT on descriptor FD, inherited (a shell cannot:
 *             its redirection copies the descriptor outside the device's range)
 *   open-then PROGRAM ARG...  opens the device for reading and writing and
 *             runs PROGRAM with its number in WATCHDOG_FD */
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { threads = 4, triggers = 10 };
static int device;

static void *trigger_repeatedly(void *unused) {
    (void)unused;
    for (int i = 0; i < triggers; ++i) {
        if (write(device, "trigger", 7) != 7) return (void *)1;
    }
    return NULL;
}

static int trigger_from_threads(void) {
    device = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
    if (device < 0) return 1;
    pthread_t workers[threads];
    for (int t = 0; t < threads; ++t) pthread_create(&workers[t], NULL, trigger_repeatedly, NULL);
    int failed = 0;
    for (int t = 0; t < threads; ++t) {
        void *result;
        pthread_join(workers[t], &result);
        failed |= result != NULL;
    }
    return failed;
}

static int io_uring_refused(void) {
    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    const long ring = syscall(SYS_io_uring_setup, 4, &params);
    return ring == -1 && errno == ENOSYS ? 0 : 1;
}

static int answers_as_the_node(void) {
    const int read_only = open("/dev/watchdog", O_RDONLY | O_CLOEXEC);
    if (read_only < 0) return 1;
    if (write(read_only, "trigger", 7) != -1 || errno != EBADF) return 2;
    struct stat status;
    if (fstat(read_only, &status) != 0 || !S_ISCHR(status.st_mode)) return 3;
    const int both = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
    if (send(both, "trigger", 7, MSG_NOSIGNAL) != -1 || errno != ENOTSOCK) return 4;
    FILE *file = tmpfile();
    if (file == NULL || fputs("trigger", file) < 0 || fflush(file) != 0) return 5;
    off_t at = 0;
    if (sendfile(both, fileno(file), &at, 7) != -1 || errno != EINVAL) return 6;
    /* Reads go untrapped here: one that may not read sees end of file. */
    const int write_only = open("/dev/watchdog", O_WRONLY | O_CLOEXEC);
    char event;
    if (read(write_only, &event, 1) != 0) return 7;
    if (write(write_only, "trigger", 7) != 7) return 8;
    return 0;
}

static int unrelated_calls(int count) {
    const int node = open("/dev/watchdog", O_WRONLY | O_CLOEXEC);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int pair[2];
    if (node < 0 || null < 0 || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    for (int i = 0; i < count; ++i) {
        struct stat status;
        char byte;
        if (write(null, "x", 1) != 1 || fstat(null, &status) != 0 || send(pair[0], "x", 1, 0) != 1 ||
            recv(pair[1], &byte, 1, 0) != 1)
            return 1;
    }
    return write(node, "trigger", 7) == 7 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "threads") == 0) return trigger_from_threads();
    if (argc == 2 && strcmp(argv[1], "io_uring") == 0) return io_uring_refused();
    if (argc == 2 && strcmp(argv[1], "node") == 0) return answers_as_the_node();
    if (argc == 3 && strcmp(argv[1], "unrelated") == 0) return unrelated_calls(atoi(argv[2]));
    if (argc >= 3 && strcmp(argv[1], "open-then") == 0) {
        const int fd = open("/dev/watchdog", O_RDWR);
        char number[16];
        snprintf(number, sizeof number, "%d", fd);
        if (fd < 0 || setenv("WATCHDOG_FD", number, 1) != 0) return 1;
        execvp(argv[2], argv + 2);
        return 127;
    }
    if (argc >= 4 && strcmp(argv[1], "write") == 0) {
        for (int i = 3; i < argc; ++i) {
            const size_t length = strlen(argv[i]);
            if (write(atoi(argv[2]), argv[i], length) != (ssize_t)length) return 1;
        }
        return 0;
    }
    return 2;
}
