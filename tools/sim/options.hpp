// The command line of revozavoz-sim.
#pragma once

#include "driver_model.hpp"
#include "stall_plan.hpp"

#include <optional>
#include <string>
#include <vector>

namespace revozavoz::sim {

enum class node_kind { char_device, missing, regular, directory, fifo, block, misc };

struct node_choice {
    node_kind kind = node_kind::char_device;
    unsigned major = 240;  // a local/experimental major: not misc (10)
};

struct options {
    model_config model;
    node_choice node;
    std::string log_path;     // empty: stderr
    std::string report_path;  // empty: no report
    bool json = false;
    std::vector<std::string> protect;  // a board's watchdog nodes besides those the machine names
    bool quiet = false;
    // Descendants left when the program ends get SIGTERM, then this long
    // (while still served, so they can release) before SIGKILL.
    duration grace = std::chrono::milliseconds(500);
    std::optional<stall_choice> stalls;  // --stall
    std::optional<std::uint64_t> seed;   // of random stalls; absent: one from the system
    std::vector<std::string> program;
};

struct parsed_options {
    std::optional<options> run;  // absent: exit with exit_status (help, version, usage error)
    int exit_status = 0;
};

parsed_options parse_options(int argc, const char *const *argv);

std::optional<node_choice> parse_node(std::string_view text);

}  // namespace revozavoz::sim
