/* A client as users write it in C: register, set a timeout, trigger,
 * release. Prints each step; exits 0 only when every step succeeded. */
#include <revozavoz.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

static int step(const char *what, int32_t result) {
    if (result < 0) {
        printf("%s: %s (%s)\n", what, watchdog_strerror(result), strerror(errno));
        return 0;
    }
    printf("%s: ok\n", what);
    return 1;
}

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "consumer-c";
    int32_t handle = watchdog_register(name);
    if (!step("register", handle)) return 1;
    int ok = step("timeout", watchdog_settimeout(handle, 5));
    ok &= step("trigger", watchdog_trigger(handle));
    ok &= step("release", watchdog_release(handle));
    return ok ? 0 : 1;
}
