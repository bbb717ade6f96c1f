// revozavoz: the watchdog's one-shot operations for init scripts and shells,
// a device check, and run, a bridge for sd_notify daemons.
#include "cli_version.hpp"
#include "device_check.hpp"
#include "exit_status.hpp"
#include "failure_report.hpp"
#include "names.hpp"
#include "notify_bridge.hpp"
#include "revozavoz.h"
#include "strict_number.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

using namespace revozavoz::cli;

namespace {

constexpr std::int64_t int32_low = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_high = std::numeric_limits<std::int32_t>::max();

// A command line that cannot be obeyed: reported like CLI11's own complaints.
struct usage_problem {
    std::string text;
};

std::int32_t number_argument(std::string_view what, const std::string &text, std::int64_t low, std::int64_t high) {
    const auto value = parse_whole_number(text, low, high);
    if (!value) throw usage_problem{describe_bad_number(what, text, low, high)};
    return static_cast<std::int32_t>(*value);
}

void check_name(const std::string &name) {
    if (name.size() > WATCHDOG_NAME_MAX) {
        throw usage_problem{"NAME must be at most " + std::to_string(WATCHDOG_NAME_MAX) + " bytes, not " +
                            std::to_string(name.size())};
    }
    if (name.find('\0') != std::string::npos) throw usage_problem{"NAME must not hold a NUL byte"};
}

int outcome(std::string_view operation, std::int32_t result) {
    if (result >= 0) return exit_ok;
    report_failure(operation, result, errno);
    return exit_failed;
}

CLI::App *subcommand(CLI::App &app, const char *name, const char *description) {
    CLI::App *sub = app.add_subcommand(name, description);
    sub->set_version_flag("--version", std::string("revozavoz ") + version);
    return sub;
}

}  // namespace

namespace {

int run_command_line(int argc, char **argv) {
    CLI::App app("Client of the ZAZ system watchdog behind /dev/watchdog.", "revozavoz");
    app.set_version_flag("--version", std::string("revozavoz ") + version);
    app.require_subcommand(1);
    std::function<int()> action;

    std::string init_number;
    auto *init_start = subcommand(app, "init-start", "Report the start of initialisation phase N");
    init_start
        ->add_option("N", init_number,
                     "The driver's start-up number, 0 to 2147483647: the phase must end with init-done "
                     "within it (0: no limit); revozavoz-sim takes it as a deadline in its --unit")
        ->required();
    init_start->callback([&] {
        const std::int32_t number = number_argument("N", init_number, 0, int32_high);
        action = [number] { return outcome("init-start", watchdog_init_start(number)); };
    });

    auto *init_done = subcommand(app, "init-done", "Report the end of the initialisation phase");
    init_done->callback([&] { action = [] { return outcome("init-done", watchdog_init_done()); }; });

    std::string announce_name, announce_timeout;
    auto *announce = subcommand(app, "announce", "Name a client to the watchdog and pass on its timeout");
    announce->add_option("NAME", announce_name, "Client name, at most 64 bytes")->required();
    announce->add_option("TIMEOUT", announce_timeout, "Timeout in seconds; 0 sends none")->required();
    announce->callback([&] {
        check_name(announce_name);
        const std::int32_t timeout = number_argument("TIMEOUT", announce_timeout, 0, int32_high);
        action = [&, timeout] { return outcome("announce", watchdog_announce(announce_name.c_str(), timeout)); };
    });

    std::string code_text;
    auto *strerror = subcommand(app, "strerror", "Print the message of a result code");
    strerror->add_option("CODE", code_text, "Result code, for instance -2")->required();
    strerror->callback([&] {
        const std::int32_t code = number_argument("CODE", code_text, int32_low, int32_high);
        action = [code] {
            // The message stays the first line; scripts read it.
            std::printf("%s\n", watchdog_strerror(code));
            if (const auto name = result_code_name(code))
                std::printf("%.*s\n", static_cast<int>(name->size()), name->data());
            return exit_ok;
        };
    });

    auto *check = subcommand(app, "check", "Tell whether /dev/watchdog is usable, and if not, why");
    check->callback([&] {
        action = [] {
            const device_verdict verdict = check_device();
            if (!verdict.usable) {
                report("check", verdict.text);
                return exit_failed;
            }
            std::printf("%s\n", verdict.text.c_str());
            return exit_ok;
        };
    });

    bridge_options bridge;
    std::string bridge_timeout, stop_timeout, access = "all", watchdog_signal = "ABRT";
    auto *run = subcommand(app, "run", "Run PROGRAM under a registration, obeying its sd_notify messages");
    run->add_option("--name", bridge.name, "Client name, at most 64 bytes")->required();
    run->add_option("--timeout", bridge_timeout, "Timeout in seconds to set before PROGRAM starts");
    run->add_option("--notify-access", access,
                    "Whose notifications count: main (the main process), exec (it and PROGRAM as started) or all "
                    "(PROGRAM's whole tree)")
        ->default_str("all");
    run->add_option("--watchdog-signal", watchdog_signal, "Signal for the main process on WATCHDOG=trigger")
        ->default_str("ABRT");
    run->add_option("--stop-timeout", stop_timeout,
                    "Seconds the rest of PROGRAM's tree has after SIGTERM before SIGKILL, once the main process "
                    "has ended")
        ->default_str(std::to_string(default_stop_timeout_seconds));
    run->add_flag("-v,--verbose", bridge.verbose,
                  "Log READY, STATUS, RELOADING, EXTEND_TIMEOUT_USEC and signals passed on");
    run->add_option("PROGRAM", bridge.program, "Program and its arguments, after --")->required();
    run->callback([&] {
        check_name(bridge.name);
        if (!bridge_timeout.empty() || run->count("--timeout") > 0)
            bridge.timeout_seconds = number_argument("--timeout", bridge_timeout, 1, int32_high);
        if (run->count("--stop-timeout") > 0)
            bridge.stop_timeout_seconds = number_argument("--stop-timeout", stop_timeout, 0, int32_high);
        if (access == "main")
            bridge.access = notify_access::main;
        else if (access == "exec")
            bridge.access = notify_access::exec;
        else if (access == "all")
            bridge.access = notify_access::all;
        else
            throw usage_problem{"--notify-access must be main, exec or all, not \"" + access + "\""};
        const auto signal_number = parse_signal(watchdog_signal);
        if (!signal_number)
            throw usage_problem{"--watchdog-signal must name a signal (ABRT, SIGABRT or 6; not KILL or STOP), not \"" +
                                watchdog_signal + "\""};
        bridge.watchdog_signal = *signal_number;
        action = [&] { return run_bridge(bridge); };
    });

    std::string problem;
    if (argc > 1) {
        // CLI11 would only say that a subcommand is required.
        const std::string first = argv[1];
        std::vector<std::string> names;
        for (const CLI::App *sub : app.get_subcommands({})) names.push_back(sub->get_name());
        const bool known = std::find(names.begin(), names.end(), first) != names.end();
        if (!first.starts_with('-') && !known) {
            std::fprintf(stderr, "revozavoz: unknown subcommand \"%s\"; the nearest is \"%s\" (see revozavoz --help)\n",
                         first.c_str(), nearest(first, names).c_str());
            return exit_usage;
        }
        if (first.starts_with('-') && first != "--help" && first != "-h" && first != "--version") {
            std::fprintf(stderr, "revozavoz: unknown option \"%s\"; a subcommand comes first (see revozavoz --help)\n",
                         first.c_str());
            return exit_usage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const usage_problem &refused) {
        problem = refused.text;
    } catch (const CLI::ParseError &error) {
        if (error.get_exit_code() == 0) return app.exit(error);
        problem = error.what();
    }
    if (!problem.empty()) {
        // Name the subcommand the complaint is about, when there is one.
        const auto chosen = app.get_subcommands();
        const std::string where = chosen.empty() ? "" : chosen.front()->get_name();
        const std::string help = where.empty() ? "revozavoz --help" : "revozavoz " + where + " --help";
        std::fprintf(stderr, "revozavoz: %s%s%s (see %s)\n", where.c_str(), where.empty() ? "" : ": ", problem.c_str(),
                     help.c_str());
        return exit_usage;
    }
    return action();
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run_command_line(argc, argv);
    } catch (const std::exception &error) {
        report("error", error.what());
        return exit_failed;
    }
}
