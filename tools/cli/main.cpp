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

// Held in 64 bits to match the limits that number_argument() takes, so text can be compared with
// the 32-bit range before it is narrowed.
constexpr std::int64_t int32_low = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_high = std::numeric_limits<std::int32_t>::max();

// A command line that cannot be obeyed: reported like CLI11's own complaints.
struct usage_problem {
    std::string text;
};

// Callers pass limits within the 32-bit range, so the final cast loses nothing as long as
// parse_whole_number() keeps to them. The exception leaves through CLI11's parse and is caught in
// run_command_line().
std::int32_t number_argument(std::string_view what, const std::string &text, std::int64_t low, std::int64_t high) {
    const auto value = parse_whole_number(text, low, high);
    if (!value) throw usage_problem{describe_bad_number(what, text, low, high)};
    return static_cast<std::int32_t>(*value);
}

// The limit counts bytes, not characters, and a name of exactly WATCHDOG_NAME_MAX passes. A NUL
// inside would cut the name short where it is handed on as a C string.
void check_name(const std::string &name) {
    if (name.size() > WATCHDOG_NAME_MAX) {
        throw usage_problem{"NAME must be at most " + std::to_string(WATCHDOG_NAME_MAX) + " bytes, not " +
                            std::to_string(name.size())};
    }
    if (name.find('\0') != std::string::npos) throw usage_problem{"NAME must not hold a NUL byte"};
}

// errno is read here, right after the library call whose result came in as the argument. Nothing
// that may set errno can go between the two, or the report names the wrong cause.
int outcome(std::string_view operation, std::int32_t result) {
    if (result >= 0) return exit_ok;
    report_failure(operation, result, errno);
    return exit_failed;
}

// The version flag is added to the subcommand too, so that "revozavoz check --version" works like
// "revozavoz --version".
CLI::App *subcommand(CLI::App &app, const char *name, const char *description) {
    CLI::App *sub = app.add_subcommand(name, description);
    sub->set_version_flag("--version", std::string("revozavoz ") + version);
    return sub;
}

// Where the program's words begin in argv, from first on: at "--" or at the
// first word that is neither an option of sub nor the value of one.
int program_word(int argc, char **argv, int first, const CLI::App *sub) {
    for (int i = first; i < argc; ++i) {
        const std::string_view word = argv[i];
        // A lone "-" counts as a program word, not as an option.
        if (word == "--" || !word.starts_with('-') || word == "-") return i;
        // An option written as --name=db carries its value with it, so the next word is not
        // skipped.
        if (word.find('=') != std::string_view::npos) continue;
        // For "run --name db -v -- sh", --name skips db, -v takes no value, and the index of "--"
        // is returned. An unknown option is passed over as if it had no value, which leaves the
        // complaint to CLI11.
        const CLI::Option *option = sub->get_option_no_throw(std::string(word));
        if (option != nullptr && option->get_items_expected_min() > 0) ++i;  // its value follows
    }
    return argc;
}

}  // namespace

namespace {

// Works in two stages. While CLI11 parses, the callback of the chosen subcommand checks its
// arguments and stores the work in action; the work itself runs at the very end, once nothing was
// found wrong. A bad command line therefore never reaches the device. The lambdas may refer to the
// locals here because action is called before this function returns.
int run_command_line(int argc, char **argv) {
    CLI::App app("Client of the ZAZ system watchdog behind /dev/watchdog.", "revozavoz");
    app.set_version_flag("--version", std::string("revozavoz ") + version);
    // Exactly one subcommand has to be given, so after a successful parse action is set.
    app.require_subcommand(1);
    std::function<int()> action;

    // Numbers are taken as text, here and below, so that number_argument() does the conversion and
    // words the refusal.
    std::string init_number;
    auto *init_start = subcommand(app, "init-start", "Report the start of initialisation phase N");
    init_start
        ->add_option("N", init_number,
                     "The driver's start-up number, 0 to 2147483647: the phase must end with init-done "
                     "within it (0: no limit); revozavoz-sim takes it as a deadline in its --unit")
        ->type_name("")
        ->required();
    init_start->callback([&] {
        const std::int32_t number = number_argument("N", init_number, 0, int32_high);
        // number is copied, as it is gone once the callback returns.
        action = [number] { return outcome("init-start", watchdog_init_start(number)); };
    });

    auto *init_done = subcommand(app, "init-done", "Report the end of the initialisation phase");
    init_done->callback([&] { action = [] { return outcome("init-done", watchdog_init_done()); }; });

    std::string announce_name, announce_timeout;
    auto *announce = subcommand(app, "announce", "Name a client to the watchdog and pass on its timeout");
    announce->add_option("NAME", announce_name, "Client name, at most 64 bytes")->type_name("")->required();
    announce->add_option("TIMEOUT", announce_timeout, "Timeout in the driver's unit; 0 sends none")
        ->type_name("N")
        ->required();
    announce->callback([&] {
        check_name(announce_name);
        const std::int32_t timeout = number_argument("TIMEOUT", announce_timeout, 0, int32_high);
        // timeout belongs to the callback and is copied; announce_name belongs to the enclosing
        // function and can be used by reference.
        action = [&, timeout] { return outcome("announce", watchdog_announce(announce_name.c_str(), timeout)); };
    });

    std::string code_text;
    auto *strerror = subcommand(app, "strerror", "Print the message of a result code");
    strerror->add_option("CODE", code_text, "Result code, for instance -2")->type_name("N")->required();
    strerror->callback([&] {
        const std::int32_t code = number_argument("CODE", code_text, int32_low, int32_high);
        action = [code] {
            // The message stays the first line; scripts read it.
            std::printf("%s\n", watchdog_strerror(code));
            // The second line appears only for codes that have a name; for others the message
            // stands alone.
            if (const auto name = result_code_name(code))
                std::printf("%.*s\n", static_cast<int>(name->size()), name->data());
            return exit_ok;
        };
    });

    auto *check = subcommand(app, "check", "Tell whether /dev/watchdog is usable, and if not, why");
    check->callback([&] {
        action = [] {
            const device_verdict verdict = check_device();
            // The verdict goes to stderr with status 1 when the node is unusable and to stdout
            // with status 0 when it is usable, so a script can rely on either.
            if (!verdict.usable) {
                report("check", verdict.text);
                return exit_failed;
            }
            std::printf("%s\n", verdict.text.c_str());
            return exit_ok;
        };
    });

    // CLI11 writes name and verbose straight into bridge; the other options land in strings that
    // the callback below converts. The initial values of those strings are the real defaults. The
    // default_str() calls only put text into the help, so the two have to be changed together.
    bridge_options bridge;
    std::string bridge_timeout, start_timeout, stop_timeout, access = "all", watchdog_signal = "ABRT", type = "notify",
                                                             unit = "s";
    auto *run = subcommand(app, "run", "Run PROGRAM under a registration, obeying its sd_notify messages");
    run->footer(
        "PROGRAM and its arguments follow the options, after an optional --; the first word that is not "
        "an option starts them.");
    run->add_option("--name", bridge.name, "Client name, at most 64 bytes")->type_name("NAME")->required();
    run->add_option("--timeout", bridge_timeout,
                    "Timeout in the driver's unit, from READY=1 on (--type=simple: at once)")
        ->type_name("N");
    run->add_option("--type", type,
                    "notify: the watchdog starts at READY=1, the driver watching the start-up through an "
                    "announcement; simple: at once, for a program that never sends READY=1")
        ->type_name("TYPE")
        ->default_str("notify");
    run->add_option("--start-timeout", start_timeout,
                    "With --type=notify: the driver's limit for the start-up, in its unit (0: none; default 90 s)")
        ->type_name("N");
    run->add_option("--unit", unit,
                    "The driver's unit, s or ms: what --timeout and --start-timeout count, and what WATCHDOG_USEC "
                    "maps to (as revozavoz-sim --unit)")
        ->type_name("UNIT")
        ->default_str("s");
    run->add_option("--notify-access", access,
                    "Whose notifications count: main (the main process), exec (it and PROGRAM as started) or all "
                    "(PROGRAM's whole tree)")
        ->type_name("WHO")
        ->default_str("all");
    run->add_option("--watchdog-signal", watchdog_signal, "Signal for the whole tree on WATCHDOG=trigger")
        ->type_name("SIGNAL")
        ->default_str("ABRT");
    run->add_option("--stop-timeout", stop_timeout,
                    "Seconds a stop may take (after SIGTERM or SIGINT, after WATCHDOG=trigger, and for what is "
                    "left once the main process has ended) before SIGKILL")
        ->type_name("SECONDS")
        ->default_str(std::to_string(default_stop_timeout_seconds));
    run->add_flag("-v,--verbose", bridge.verbose,
                  "Log READY, STATUS, RELOADING, EXTEND_TIMEOUT_USEC and signals passed on");
    run->callback([&] {
        check_name(bridge.name);
        // The program's words were put into bridge before parsing began, so they can be checked
        // here although CLI11 never sees them.
        if (bridge.program.empty()) throw usage_problem{"PROGRAM is required"};
        // With "s", bridge.unit keeps the value that bridge_options gives it.
        if (unit == "ms")
            bridge.unit.microseconds = 1'000;
        else if (unit != "s")
            throw usage_problem{"--unit must be s or ms, not \"" + unit + "\""};
        // Counting the option as well means that one given with an empty value is still parsed
        // instead of being taken as absent. The lowest value is 1 here, while --start-timeout
        // accepts 0 for no limit. Options that were not given leave the defaults of bridge_options
        // in place.
        if (!bridge_timeout.empty() || run->count("--timeout") > 0)
            bridge.timeout = number_argument("--timeout", bridge_timeout, 1, int32_high);
        if (run->count("--start-timeout") > 0)
            bridge.start_timeout = number_argument("--start-timeout", start_timeout, 0, int32_high);
        if (run->count("--stop-timeout") > 0)
            bridge.stop_timeout_seconds = number_argument("--stop-timeout", stop_timeout, 0, int32_high);
        if (type == "notify")
            bridge.type = start_type::notify;
        else if (type == "simple")
            bridge.type = start_type::simple;
        else
            throw usage_problem{"--type must be notify or simple, not \"" + type + "\""};
        if (access == "main")
            bridge.access = notify_access::main;
        else if (access == "exec")
            bridge.access = notify_access::exec;
        else if (access == "all")
            bridge.access = notify_access::all;
        else
            throw usage_problem{"--notify-access must be main, exec or all, not \"" + access + "\""};
        // An empty result covers names that are no signal as well as KILL and STOP, as the message
        // says.
        const auto signal_number = parse_signal(watchdog_signal);
        if (!signal_number)
            throw usage_problem{"--watchdog-signal must name a signal (ABRT, SIGABRT or 6; not KILL or STOP), not \"" +
                                watchdog_signal + "\""};
        bridge.watchdog_signal = *signal_number;
        action = [&] { return run_bridge(bridge); };
    });
    if (argc > 0) {
        // The sentinel overwrites these, so that it does not look like us.
        bridge.argument_area = argv[0];
        // The length runs from the first byte of argv[0] to the NUL of the last argument, which
        // relies on the strings lying one after another in memory. For "a" and "bc" that is 2 + 2
        // + 1 = 5 bytes. It has to be computed before argc is lowered below, or PROGRAM's words
        // would be missing.
        bridge.argument_size = static_cast<std::size_t>(argv[argc - 1] + std::strlen(argv[argc - 1]) + 1 - argv[0]);
    }

    // Everything from PROGRAM on is the program's, options included, as
    // with env(1) and nice(1): CLI11 sees only what comes before it.
    if (argc > 2 && std::string_view(argv[1]) == "run") {
        const int program_at = program_word(argc, argv, 2, run);
        // Only a "--" that stands right where the program begins is dropped; later ones are the
        // program's own. "run --name db -- sh -- x" gives the program sh, --, x.
        for (int i = program_at; i < argc; ++i)
            if (i > program_at || std::string_view(argv[i]) != "--") bridge.program.emplace_back(argv[i]);
        // Lowering argc is what hides these words from CLI11; argv itself stays as it is.
        argc = program_at;
    }

    std::string problem;
    if (argc > 1) {
        // CLI11 would only say that a subcommand is required.
        const std::string first = argv[1];
        std::vector<std::string> names;
        // Called with an empty filter, get_subcommands() lists all that are defined; without an
        // argument, as further down, it returns those found on the command line.
        for (const CLI::App *sub : app.get_subcommands({})) names.push_back(sub->get_name());
        const bool known = std::find(names.begin(), names.end(), first) != names.end();
        if (!first.starts_with('-') && !known) {
            std::fprintf(stderr, "revozavoz: unknown subcommand \"%s\"; the nearest is \"%s\" (see revozavoz --help)\n",
                         first.c_str(), nearest(first, names).c_str());
            return exit_usage;
        }
        // Just the options that the top level knows may come first; the rest are refused here with
        // a hint at the order.
        if (first.starts_with('-') && first != "--help" && first != "-h" && first != "--version") {
            std::fprintf(stderr, "revozavoz: unknown option \"%s\"; a subcommand comes first (see revozavoz --help)\n",
                         first.c_str());
            return exit_usage;
        }
    }
    // usage_problem does not derive from std::exception, so the handler in main() would not catch
    // it: it has to be caught here.
    try {
        app.parse(argc, argv);
    } catch (const usage_problem &refused) {
        problem = refused.text;
    } catch (const CLI::ParseError &error) {
        // CLI11 reports --help and --version as exceptions with exit code 0; exit() prints their
        // text, and they are no complaint.
        if (error.get_exit_code() == 0) return app.exit(error);
        problem = error.what();
    }
    if (!problem.empty()) {
        // Name the subcommand the complaint is about, when there is one.
        const auto chosen = app.get_subcommands();
        // A complaint inside a subcommand reads, for instance, "revozavoz: run: PROGRAM is
        // required (see revozavoz run --help)". Without a subcommand both parts fall back to the
        // general form.
        const std::string where = chosen.empty() ? "" : chosen.front()->get_name();
        const std::string help = where.empty() ? "revozavoz --help" : "revozavoz " + where + " --help";
        std::fprintf(stderr, "revozavoz: %s%s%s (see %s)\n", where.c_str(), where.empty() ? "" : ": ", problem.c_str(),
                     help.c_str());
        return exit_usage;
    }
    return action();
}

}  // namespace

// Catches what the parsing stage does not handle, such as a failed allocation or an exception from
// an action, and turns it into a message and status 1 instead of std::terminate().
int main(int argc, char **argv) {
    try {
        return run_command_line(argc, argv);
    } catch (const std::exception &error) {
        report("error", error.what());
        return exit_failed;
    }
}
