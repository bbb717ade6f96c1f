// Runs every variant of every operation a fixed number of times between two
// marker system calls, for bench/instructions.sh (user-space instructions
// under callgrind, one dump per variant) and bench/syscalls.sh (system calls
// under strace, counted between the markers).
#include "operations.hpp"

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace revozavoz_bench;

namespace {

// write(2) on descriptor -1 fails at once and shows its text in a trace.
void marker(const std::string &text) {
    if (write(-1, text.data(), text.size()) != -1) std::abort();
}

void probe(const operation &op, const char *variant_name, call variant, long iterations) {
    session s = open_session(op);
    // The first call binds the PLT entries and touches the stack; measure
    // the calls a running program makes.
    variant(s);
    const std::string name = std::string(op.name) + "/" + variant_name;
    marker("begin " + name);
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < iterations; ++i) variant(s);
    CALLGRIND_TOGGLE_COLLECT;
    marker("end " + name);
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    close(s.fd);
}

}  // namespace

int main(int argc, char **argv) {
    long iterations = 1000;
    char *end = nullptr;
    if (argc == 3 && std::strcmp(argv[1], "--iterations") == 0) iterations = std::strtol(argv[2], &end, 10);
    if (iterations < 1 || iterations > 1000000 || (argc != 1 && argc != 3) || (end != nullptr && *end != '\0')) {
        std::fprintf(stderr, "usage: revozavoz-probe [--iterations N]\n");
        return 2;
    }
    if (!device_is_stand_in()) {
        std::fprintf(stderr,
                     "revozavoz-probe: /dev/watchdog is not /dev/null; run me through bench/with-fake-device.sh\n");
        return 2;
    }
    std::printf("iterations %ld\n", iterations);
    for (const operation &op : operations) {
        probe(op, "bare", op.bare, iterations);
        probe(op, "library", op.library, iterations);
        if (op.formatted != nullptr) probe(op, "dprintf", op.formatted, iterations);
    }
    return 0;
}
