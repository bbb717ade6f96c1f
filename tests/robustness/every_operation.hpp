// Every operation of the library in one run, for a context that must not
// allocate or lock (a signal handler, a child between fork and exec, a heap
// that refuses everything), and the check of what reached the driver.
#pragma once

#include "emulator/session.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace revozavoz::test {

// Results, in order of the calls; plain data so a handler or a forked child
// can fill it and a pipe can carry it.
struct every_result {
    int32_t init_start;
    int32_t init_done;
    int32_t announce;
    int32_t registered;  // the handle
    int32_t get_fd;
    int32_t settimeout;
    int32_t trigger;
    int32_t poll_nothing;  // on the new registration: nothing pending
    int32_t release;
    int32_t poll_event;  // on `pending`, which holds two events
    int32_t wait_event;
    const char *message;  // watchdog_strerror(WATCHDOG_ERR_MISC)
};

// The `pending` registration run_every_operation needs: registered as the
// session's first connection, with two device events readable. Negative
// when the registration failed.
int32_t register_pending(emulator::session &session);

// Runs every operation; names and numbers carry `tag` (1 to 99) so that
// runs side by side can be told apart at the driver. `pending` is a
// registration with at least two device events readable.
// Async-signal-safe: calls nothing but the library.
void run_every_operation(int tag, int32_t pending, every_result &result);

// The commands each connection received, keyed by its first one, over the
// session's connections.
std::multimap<std::string, std::vector<std::string>> records_by_first_command(emulator::session &session);

// GoogleTest checks of a run: every result, and the commands of its four
// connections among `records`.
void expect_every_operation_worked(int tag, const every_result &result,
                                   const std::multimap<std::string, std::vector<std::string>> &records);

}  // namespace revozavoz::test
