// The simulator's own work for one trigger, with no kernel in between: the
// device's call, the driver model and the log line (human and JSON, to
// /dev/null), each a fixed number of times between callgrind's toggles, for
// bench/sim_instructions.sh. A trigger every millisecond of an hour's
// countdown: the margin of each is counted, and none is a near miss.
#include "device.hpp"

#include <valgrind/callgrind.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sim = revozavoz::sim;

namespace {

void probe(sim::log_format format, const char *name, long iterations) {
    std::FILE *out = std::fopen("/dev/null", "we");
    if (out == nullptr) std::exit(1);
    const sim::time_point t0 = sim::clock::now();
    sim::model_config config;
    config.unit = std::chrono::milliseconds(1);
    sim::event_log log(out, {.format = format}, t0, config.unit);
    {
        sim::simulated_device device(config, sim::node_choice{}, log, nullptr, t0);
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0 || device.accept_open(7, 7, t0) != 0)
            std::exit(1);
        device.connected(1, 7, ends[1], t0);
        sim::time_point now = t0;
        const auto write = [&](std::string_view record) {
            now += std::chrono::milliseconds(1);
            if (device.write(1, 7, 7, sim::as_bytes(record), record.size(), now) != 0) std::exit(1);
        };
        write("register probe");
        write("timeout 3600000");
        for (int i = 0; i < 100; ++i) write("trigger");  // warm: the log's buffer, the deadline queue
        CALLGRIND_TOGGLE_COLLECT;
        for (long i = 0; i < iterations; ++i) write("trigger");
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(name);
        write("release");
        ::close(ends[0]);
    }
    log.flush();
    std::fclose(out);
}

}  // namespace

int main(int argc, char **argv) {
    const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    if (iterations < 1 || iterations > 1000000) {
        std::fprintf(stderr, "usage: revozavoz-sim-probe [ITERATIONS]\n");
        return 2;
    }
    probe(sim::log_format::human, "trigger/human", iterations);
    probe(sim::log_format::json, "trigger/json", iterations);
    return 0;
}
