// revozavoz: the watchdog's one-shot operations for init scripts and shells,
// a device check, and run, a bridge for sd_notify daemons.
#include "cli_version.hpp"
#include "device_check.hpp"
#include "exit_status.hpp"
#include "failure_report.hpp"
#include "notify_bridge.hpp"
#include "revozavoz.h"
#include "strict_number.hpp"

#include <CLI/CLI.hpp>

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
    init_start->add_option("N", init_number, "Start-up number, 0 or more")->required();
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
            std::printf("%s\n", watchdog_strerror(code));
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
    std::string bridge_timeout;
    auto *run = subcommand(app, "run", "Run PROGRAM under a registration, obeying its sd_notify messages");
    run->add_option("--name", bridge.name, "Client name, at most 64 bytes")->required();
    run->add_option("--timeout", bridge_timeout, "Timeout in seconds to set before PROGRAM starts");
    run->add_option("PROGRAM", bridge.program, "Program and its arguments, after --")->required();
    run->callback([&] {
        check_name(bridge.name);
        if (!bridge_timeout.empty() || run->count("--timeout") > 0)
            bridge.timeout_seconds = number_argument("--timeout", bridge_timeout, 1, int32_high);
        action = [&] { return run_bridge(bridge); };
    });

    std::string problem;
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
        std::fprintf(stderr, "revozavoz: %s%s%s (see %s)\n", where.c_str(), where.empty() ? "" : ": ",
                     problem.c_str(), help.c_str());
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
