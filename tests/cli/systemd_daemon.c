/* A daemon that uses libsystemd's own sd_notify client: it asks
 * sd_watchdog_enabled() for its interval, as daemons under systemd do, then
 * says READY=1 and sends three heartbeats. Exits 2 if the watchdog is not
 * enabled for it, 3 if the interval is not the expected one (argv[1], in
 * microseconds), 4 if a notification cannot be sent. */
#include <stdint.h>
#include <stdlib.h>
#include <systemd/sd-daemon.h>

int main(int argc, char **argv) {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return 2;
    if (argc > 1 && usec != strtoull(argv[1], NULL, 10)) return 3;
    if (sd_notify(0, "READY=1\nSTATUS=serving") <= 0) return 4;
    for (int beat = 0; beat < 3; ++beat)
        if (sd_notify(0, "WATCHDOG=1") <= 0) return 4;
    return 0;
}
