/* A program for the cross-process host to run.
 *   threads   opens the device once and triggers it from four threads at once
 *   io_uring  exits 0 when io_uring_setup fails with ENOSYS */
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <string.h>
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

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "threads") == 0) return trigger_from_threads();
    if (argc == 2 && strcmp(argv[1], "io_uring") == 0) return io_uring_refused();
    return 2;
}
