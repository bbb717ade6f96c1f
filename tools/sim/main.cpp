// revozavoz-sim: runs a program and all its descendants against an emulated
// /dev/watchdog and reports what its clients do.
#include "options.hpp"
#include "run_loop.hpp"

int main(int argc, char **argv) {
    const revozavoz::sim::parsed_options parsed = revozavoz::sim::parse_options(argc, argv);
    if (!parsed.run) return parsed.exit_status;
    return revozavoz::sim::run_simulator(*parsed.run);
}
