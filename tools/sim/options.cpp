/*
 * Turns the command line into the options of a run, or into an exit status when there is nothing
 * to run. CLI11 writes simple values straight into the result. Values that need converting, or
 * that depend on another option, wait as text in locals and are converted after the parse. The
 * small parse functions serve both as CLI11 checks and as the later converters, so what passed the
 * check also converts. Wrong usage is told through say() and gives status 2.
 */
#include "options.hpp"

#include "common/names.hpp"
#include "message.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <memory>

namespace revozavoz::sim {

namespace {

constexpr const char *driver_model_text = R"(
The emulated driver:
  Each open descriptor of "/dev/watchdog" is one client.
  "register NAME"   names it.
  "timeout N"       starts its countdown of N units (--unit).
  "trigger"         restarts the countdown.
  At --ping of the timeout after the last trigger the device sends the client
  one event byte, once per countdown. When a countdown runs out the client has
  EXPIRED: the simulator reports which client, how late, and after how many
  triggers.
  "release"         ends a client cleanly. A close without "release" is
                    reported and counts as an expiry unless --allow-close.
  "init-start N"    opens an init phase that must end with "init-done" within
                    N units (0: no limit).
  "start NAME" then "timeout N" announces a client that must register within
                    N units.
  Anything else, or a command after "release", fails its write with EINVAL and
  is reported with its bytes.

Names and command bytes are logged escaped: printable ASCII as is, '\' as
"\\", every other byte (and '"') as "\xHH". Every event and every JSON field
(--json) is listed once, in revozavoz-sim(1) under OUTPUT. Colour on a
terminal, unless NO_COLOR is set.

A trigger with less than --warn-slack of its timeout left is a near miss.
Exit status: the program's own (128+N after signal N) when nothing expired;
3 when anything expired; 4 when a trigger had less than --fail-slack of its
timeout left (and nothing expired); 2 for a usage error; 1 when the
simulator cannot run; 127 when PROGRAM cannot be started.
)";

// Shared by the help text and the message for a missing PROGRAM, so that both show the same line.
constexpr const char *usage = "revozavoz-sim [OPTIONS] -- PROGRAM [ARG...]";

// One usage line, first, with the program that the options are for.
class formatter final : public CLI::Formatter {
public:
    // The usage line is put in front of the description here, so it opens the help text.
    std::string make_description(const CLI::App *app) const override {
        return std::string("Usage: ") + usage + "\n" + app->get_description() + "\n";
    }
    // Empty, because make_description has already written the usage line; CLI11's own would be a
    // second one.
    std::string make_usage(const CLI::App *, std::string) const override { return {}; }
};

// Follows CLI11's convention for checks: an empty string accepts the value, anything else is the
// error message. "0.25" passes; "1" is out of range, and "0.5x" fails because the number ends
// before the text does.
std::string check_fraction(const std::string &text) {
    double value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The range is tested as a negated "inside", not as "below or above": from_chars also reads
    // "nan", for which every comparison is false, so only this form refuses it.
    if (error != std::errc{} || end != text.data() + text.size() || !(value >= 0 && value < 1))
        return "not a fraction from 0 to below 1: " + text;
    return {};
}

// Seconds, as a decimal; a day at most, so that any deadline stays far from overflow.
constexpr double longest_grace = 86400;

// Used as the check of --grace and again to convert it. "0.5" gives half a second; "-1", "86401"
// and "5s" give nullopt.
std::optional<duration> parse_seconds(const std::string &text) {
    double value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The range must be settled before the cast below, since converting a double that does not fit
    // the integer count is undefined. The negated form refuses NaN too.
    if (error != std::errc{} || end != text.data() + text.size() || !(value >= 0 && value <= longest_grace))
        return std::nullopt;
    return std::chrono::duration_cast<duration>(std::chrono::duration<double>(value));
}

// Checks the whole of --refuse-open and the part of --fail after its colon, so both accept the
// same errno spellings.
std::string check_errno(const std::string &text) {
    return tools::parse_errno(text) ? std::string() : "not an errno name or number from 1 to 4095: " + text;
}

}  // namespace

// Reads the KIND of --node; nullopt for anything unknown. Only char takes a major: "char:10" gives
// a character device with major 10, while "char:", "char:4096" and "fifo:3" are refused.
std::optional<node_choice> parse_node(std::string_view text) {
    static constexpr std::pair<std::string_view, node_kind> kinds[] = {
        {"missing", node_kind::missing}, {"regular", node_kind::regular}, {"directory", node_kind::directory},
        {"fifo", node_kind::fifo},       {"block", node_kind::block},     {"misc", node_kind::misc},
    };
    // Every kind in the table gets a major, even those that are no device: 10 for misc, 240 for
    // the rest.
    for (const auto &[name, kind] : kinds)
        if (text == name) return node_choice{kind, kind == node_kind::misc ? 10u : 240u};
    // Plain "char" takes both defaults of node_choice, so its major is set in the header, not
    // here.
    if (text == "char") return node_choice{};
    if (!text.starts_with("char:")) return std::nullopt;
    const std::string_view digits = text.substr(5);
    unsigned major = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), major);
    // The number must fill the rest of the text, so "char:24x" is refused; a sign is refused as
    // well, since from_chars reads none into an unsigned.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || major > 4095)
        return std::nullopt;
    return node_choice{node_kind::char_device, major};
}

// When run is absent in the result, the caller must exit with exit_status; any message has been
// printed by then.
parsed_options parse_options(int argc, const char *const *argv) {
    // CLI11 keeps references to these fields and to the locals below and fills them during
    // app.parse, so they must all live until then. capture_default_str shows the value held at
    // registration, so the defaults in the help come from the initialisers.
    options result;
    CLI::App app{
        "Runs PROGRAM and all its descendants against an emulated /dev/watchdog and reports what its "
        "clients do.",
        "revozavoz-sim"};
    app.formatter(std::make_shared<formatter>());
    app.footer(driver_model_text);
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("-V,--version", "revozavoz-sim " REVOZAVOZ_VERSION);

    std::string unit = "s";
    app.add_option("--unit", unit, "Unit of every timeout and init-start number")
        ->type_name("UNIT")
        ->check(CLI::IsMember({"s", "ms"}))
        ->capture_default_str();
    // Written directly into the model as a number; the check sees the text first, so an out of
    // range fraction stops the parse.
    app.add_option("--ping", result.model.ping_fraction,
                   "Event byte at this fraction (0 to below 1) of the timeout after the last trigger; 0: none")
        ->type_name("F")
        ->check(CLI::Validator(check_fraction, ""))
        ->capture_default_str();
    app.add_option("--warn-slack", result.model.warn_slack,
                   "A trigger with less than this fraction (0 to below 1) of its timeout left is a near miss; 0: none")
        ->type_name("F")
        ->check(CLI::Validator(check_fraction, ""))
        ->capture_default_str();
    // Not compared with --warn-slack: either may be the larger, or be given alone.
    app.add_option("--fail-slack", result.model.fail_slack,
                   "Exit 4 when a trigger had less than this fraction (0 to below 1) of its timeout left; 0: never")
        ->type_name("F")
        ->check(CLI::Validator(check_fraction, ""))
        ->capture_default_str();
    app.add_flag("--allow-close", result.model.allow_close, "A close without release is no expiry");
    app.add_flag("--exclusive", result.model.exclusive, "A second concurrent open fails with EBUSY");
    std::string on_expire = "report";
    app.add_option("--on-expire", on_expire,
                   "report: go on; reset: report the simulated reset, stop the whole program, exit 3")
        ->type_name("ACTION")
        ->check(CLI::IsMember({"report", "reset"}))
        ->capture_default_str();
    std::string node = "char";
    app.add_option("--node", node, "What /dev/watchdog is: char[:MAJOR]|missing|regular|directory|fifo|block|misc")
        ->type_name("KIND")
        ->check([](const std::string &text) { return parse_node(text) ? std::string() : "not a node kind: " + text; })
        ->capture_default_str();
    std::string refuse;
    app.add_option("--refuse-open", refuse, "Every open fails with ERRNO (name or number)")
        ->type_name("ERRNO")
        ->check(check_errno);
    std::vector<std::string> faults;
    // The check runs on each COMMAND:ERRNO by itself; the pairs are split again after the parse,
    // by the same first colon.
    app.add_option("--fail", faults, "Every well-formed write of COMMAND fails with ERRNO (repeatable)")
        ->type_name("COMMAND:ERRNO")
        ->check([](const std::string &text) {
            // "trigger:EIO" splits into "trigger" and "EIO"; without a colon there is nothing to
            // split, and the word alone is refused.
            const auto colon = text.find(':');
            if (colon == std::string::npos) return "expected COMMAND:ERRNO: " + text;
            if (!is_command_word(text.substr(0, colon))) return "not a command word: " + text.substr(0, colon);
            return check_errno(text.substr(colon + 1));
        });
    app.add_option("--protect", result.protect,
                   "PATH is a real watchdog too: opens of it fail with EACCES (repeatable)")
        ->type_name("PATH");
    // This text is the default that counts: it is parsed below even when --grace is absent, and
    // overwrites the one in options.
    std::string grace = "0.5";
    app.add_option("--grace", grace,
                   "When the program ends, its remaining descendants get SIGTERM, then SECONDS (decimal) to end "
                   "before SIGKILL")
        ->type_name("SECONDS")
        ->check([](const std::string &text) {
            return parse_seconds(text) ? std::string() : "not a number of seconds from 0 to 86400: " + text;
        })
        ->capture_default_str();
    std::string stall;
    app.add_option("--stall", stall,
                   "Hold the whole program tree still for FOR once every EVERY (in the --unit, decimals allowed), "
                   "or at random times for up to MAX each (random:MAX); deadlines keep running")
        ->type_name("EVERY:FOR|random:MAX");  // checked once the unit is known
    // Read here, not by CLI11, which takes -1 for the largest number.
    std::string seed;
    app.add_option("--seed", seed, "Seed of --stall=random:MAX, to replay the stalls of a run")->type_name("N");
    app.add_option("--log", result.log_path, "Write the event lines to FILE instead of stderr")->type_name("FILE");
    app.add_option("--report", result.report_path,
                   "At exit, write an HTML timeline of the run (lanes, margins, figures) to FILE")
        ->type_name("FILE");
    app.add_flag("--json", result.json, "One JSON object per line");
    app.add_flag("-q,--quiet", result.quiet, "Log the summary alone (with --json: the exit line)");
    // Everything from PROGRAM on is the program's, options included.
    app.prefix_command();

    try {
        // CLI11 reports --help and --version by throwing too, with exit code 0, so both pass
        // through the handler below.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // For help and version, app.exit prints the text and returns 0. Real errors skip it, so
        // that they get the simulator's own message form and status 2 instead of CLI11's codes.
        if (e.get_exit_code() == 0) return {std::nullopt, app.exit(e)};
        say(e.what());
        return {std::nullopt, 2};
    }
    result.program = app.remaining();
    // Only the leading "--" is dropped; a later one is the program's. "-- sh -- x" leaves "sh --
    // x".
    if (!result.program.empty() && result.program.front() == "--") {
        result.program.erase(result.program.begin());
    } else if (!result.program.empty() && result.program.front().starts_with("-")) {
        say("unknown option: " + result.program.front());
        return {std::nullopt, 2};
    }
    // Also reached when "--" was the last word.
    if (result.program.empty()) {
        say(std::string("no PROGRAM given (") + usage + ")");
        return {std::nullopt, 2};
    }

    result.model.unit = unit == "ms" ? duration(std::chrono::milliseconds(1)) : duration(std::chrono::seconds(1));
    result.model.reset_on_expiry = on_expire == "reset";
    // Has a value: the check accepted the text with the same function, and the default "char"
    // parses.
    result.node = *parse_node(node);
    result.grace = *parse_seconds(grace);
    if (!stall.empty()) {
        // EVERY, FOR and MAX are counted in the unit, so this must follow the line that sets it,
        // wherever --unit stood on the command line.
        const parsed_stalls parsed = parse_stalls(stall, result.model.unit);
        if (!parsed.error.empty()) {
            say("--stall: " + parsed.error);
            return {std::nullopt, 2};
        }
        result.stalls = parsed.choice;
    }
    if (!seed.empty()) {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(seed.data(), seed.data() + seed.size(), value);
        // A minus sign is invalid for an unsigned number, and 18446744073709551616 is out of
        // range; both are errors, not wrapped values.
        if (error != std::errc{} || end != seed.data() + seed.size()) {
            say("--seed: not a number from 0 to 18446744073709551615: " + seed);
            return {std::nullopt, 2};
        }
        result.seed = value;
    }
    // Tested once both options are read, so their order does not matter. A seed with no stalls, or
    // with a fixed EVERY:FOR, is refused rather than ignored.
    if (result.seed && !(result.stalls && result.stalls->random)) {
        say("--seed is for --stall=random:MAX");
        return {std::nullopt, 2};
    }
    if (!refuse.empty()) result.model.refuse_open = *tools::parse_errno(refuse);
    for (const std::string &fault : faults) {
        const auto colon = fault.find(':');
        // When --fail names a command twice, the later errno replaces the earlier.
        result.model.write_faults[fault.substr(0, colon)] = *tools::parse_errno(fault.substr(colon + 1));
    }
    return {std::move(result), 0};
}

}  // namespace revozavoz::sim
