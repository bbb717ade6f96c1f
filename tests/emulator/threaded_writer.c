/* Opens the device once and triggers it from four threads at once. */
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

enum { threads = 4, triggers = 10 };
/* Set before the threads are created and not changed afterwards, so they read it without a lock. */
static int device;

/* Returns NULL on success and a non-null marker at the first short or failed write. Four threads
   with ten triggers make 40 writes when all succeed. */
static void *trigger_repeatedly(void *unused) {
    (void)unused;
    for (int i = 0; i < triggers; ++i) {
        if (write(device, "trigger", 7) != 7) return (void *)1;
    }
    return NULL;
}

int main(void) {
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
