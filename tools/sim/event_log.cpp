/*
 * Turns simulator events into text lines, human or JSON, and hands them to a stdio stream. An
 * event goes through human() or json(), which append to a string; write() adds colour and the
 * newline and passes the result to the stream, where it waits until flush() or a full buffer. The
 * JSON side builds its objects through a small chaining writer whose lifetime is the object's
 * braces. Events carry optional fields that depend on their kind, and the formatters read them
 * without checking, so whoever builds an event must fill in what its kind needs.
 */
#include "event_log.hpp"

#include "command_parser.hpp"
#include "common/names.hpp"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace revozavoz::sim {

namespace {

using tools::signal_name;

// Big enough that a fleet's busiest flush interval is one write.
constexpr std::size_t out_buffer = 1 << 20;

double seconds(duration d) { return std::chrono::duration<double>(d).count(); }

// Appends in place, so the JSON path needs no temporary string for a number.
void append_fixed(std::string &out, double value, int decimals) {
    char text[64];
    // snprintf returns the full length even when it cuts the text, so the append relies on the
    // result fitting. A nanosecond count in 64 bits is at most about 9.2e9 seconds: ten digits, a
    // sign and six decimals stay far below 64.
    const int n = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    out.append(text, static_cast<std::size_t>(n));
}

std::string fixed(double value, int decimals) {
    std::string text;
    append_fixed(text, value, decimals);
    return text;
}

// A missing name is printed without quotes, which tells it apart from a client whose name really
// is "(no name)".
std::string quoted(const std::optional<std::string> &name) {
    if (!name) return "(no name)";
    // Appended rather than concatenated: GCC 12 at -O3 warns falsely (-Wrestrict) on "\"" + text.
    std::string text = escape_bytes(*name);
    text.insert(text.begin(), '"');
    text.push_back('"');
    return text;
}

// Zero takes the plural: "0 triggers", "1 trigger", "2 triggers".
std::string plural(std::uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// An exit event must have a status; its value is set only for death by a signal. Value 9 with
// status 137 gives "killed by signal 9 (", the signal's name, then "), status 137".
std::string exit_text(const event &e) {
    std::string status = "status " + std::to_string(*e.status);
    if (!e.value) return status;
    const int signal = static_cast<int>(*e.value);
    return "killed by signal " + std::to_string(signal) + " (" + signal_name(signal) + "), " + status;
}

std::string percent(double fraction) { return fixed(fraction * 100, 1) + "%"; }

// A gap of 9.5 s in a timeout of 10 s reads "triggered 9.500 s into its countdown, 0.500 s (5.0%)
// of 10.000 s left".
std::string margin_text(const trigger_margin &m) {
    return "triggered " + fixed(seconds(m.gap), 3) + " s into its countdown, " + fixed(seconds(m.slack()), 3) + " s (" +
           percent(m.fraction()) + ") of " + fixed(seconds(m.timeout), 3) + " s left";
}

// A client's margins for the summary; nothing before a trigger of a running countdown.
std::string client_margins(const client_record &c) {
    // least_slack stands for the gap figures too: without it they still hold their zero defaults,
    // which would read as measurements.
    if (!c.least_slack) return {};
    return "  least slack " + fixed(seconds(c.least_slack->slack()), 3) + " s (" + percent(c.least_slack->fraction()) +
           ")  gaps p50 " + fixed(seconds(c.gap_p50), 3) + " s, p99 " + fixed(seconds(c.gap_p99), 3) + " s, max " +
           fixed(seconds(c.gap_max), 3) + " s  " + plural(c.near_misses, "near miss", "near misses");
}

// How the human log names a stall's method.
std::string_view method_text(stall_method method) {
    switch (method) {
    case stall_method::cgroup2: return "the cgroup2 freezer";
    case stall_method::cgroup1: return "the cgroup v1 freezer";
    case stall_method::signals: return "SIGSTOP and SIGCONT";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compiler
    // warnings can point out a method added without a text.
    return "?";
}

std::string stall_plan_text(const stall_note &s) {
    std::string text = "stalls: ";
    // A zero interval marks a random plan. Then length is an upper bound rather than the exact
    // length, and the seed is printed because it is what makes the run repeatable.
    if (s.every > duration::zero())
        text += fixed(seconds(s.length), 3) + " s every " + fixed(seconds(s.every), 3) + " s";
    else
        text += "at random, each up to " + fixed(seconds(s.length), 3) + " s, seed " + std::to_string(s.seed) +
                " (--seed=" + std::to_string(s.seed) + " replays them)";
    return text + "; the tree is held by " + std::string(method_text(s.method));
}

std::string error_text(int error) { return tools::errno_name(error) + " (" + tools::errno_message(error) + ")"; }

// JSON fields, written straight into the line.
class json_fields {
public:
    // The braces follow the object's lifetime: the line is complete JSON only after the destructor
    // has run, so nothing may be appended behind the object before then. The string must outlive
    // this writer, which holds a reference.
    explicit json_fields(std::string &line) : line_(line) { line_ += '{'; }
    ~json_fields() { line_ += '}'; }

    json_fields &text(const char *key, std::string_view value) {
        start(key);
        line_ += '"';
        // Escaped names hold printable ASCII only, but '\' still needs escaping here.
        for (const char c : value) {
            // The backslash goes in first and the character itself follows in the else branch
            // below, so a"b becomes a\"b.
            if (c == '"' || c == '\\') line_ += '\\';
            if (static_cast<unsigned char>(c) < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(c));
                line_ += hex;
            } else {
                line_ += c;
            }
        }
        line_ += '"';
        return *this;
    }
    json_fields &number(const char *key, std::int64_t value) {
        start(key);
        line_ += std::to_string(value);
        return *this;
    }
    // Kept apart from number(): a count or seed above the signed 64-bit maximum would come out
    // negative there.
    json_fields &unsigned_number(const char *key, std::uint64_t value) {
        start(key);
        line_ += std::to_string(value);
        return *this;
    }
    // Durations are written as seconds with six decimals, so 1500 microseconds is 0.001500.
    json_fields &secs(const char *key, duration value) {
        start(key);
        append_fixed(line_, seconds(value), 6);
        return *this;
    }
    json_fields &ratio(const char *key, double value) {
        start(key);
        append_fixed(line_, value, 6);
        return *this;
    }
    json_fields &null(const char *key) {
        start(key);
        line_ += "null";
        return *this;
    }
    json_fields &flag(const char *key, bool value) {
        start(key);
        line_ += value ? "true" : "false";
        return *this;
    }

private:
    // Puts a comma before every field but the first. The key is copied unescaped, so it must be
    // plain text without quotes, backslashes or control characters.
    void start(const char *key) {
        if (!first_) line_ += ',';
        first_ = false;
        line_ += '"';
        line_ += key;
        line_ += "\":";
    }
    std::string &line_;
    bool first_ = true;
};

// Decides whether a human line has a client name column. Where it returns true a missing name
// still shows, as "(no name)". Expired and unfinished events must have their cause set, since it
// is read here: an init phase is not tied to one client.
bool names_client(const event &e) {
    switch (e.kind) {
    case event_kind::exit:
    case event_kind::open:
    case event_kind::refused:
    case event_kind::overloaded:
    case event_kind::memory_stalled:
    case event_kind::stalls:
    case event_kind::stalled:
    case event_kind::resumed:
    case event_kind::killed: return false;  // a process or the whole tree, not a client: named as such
    case event_kind::expired: return e.expired->cause != expiry_cause::init;
    case event_kind::unfinished: return *e.open_item != expiry_cause::init;
    default: return true;
    }
}

// Returns the escape sequence that starts the line's colour, or null for a plain line, in which
// case write() leaves out the reset as well.
const char *colour_of(const event &e) {
    switch (e.kind) {
    case event_kind::expired:
    case event_kind::killed:
    case event_kind::memory_stalled:
    case event_kind::unfinished: return "\x1b[1;31m";  // bold red
    case event_kind::overloaded:
    case event_kind::refused:
    case event_kind::near_miss:
    case event_kind::stalled:
    case event_kind::invalid: return "\x1b[33m";  // yellow
    case event_kind::close:
        // The same condition makes human() say "close without release"; the two must stay in step,
        // or the colour would contradict the text.
        if (e.client && !e.released) return "\x1b[33m";
        return nullptr;
    // Any other kind is yellow when its call was failed with an errno.
    default: return e.error != 0 ? "\x1b[33m" : nullptr;
    }
}

}  // namespace

bool colour_wanted(std::FILE *out) {
    // Any non-empty value turns colour off, even "0".
    const char *no_colour = std::getenv("NO_COLOR");
    return (no_colour == nullptr || *no_colour == '\0') && isatty(fileno(out)) == 1;
}

bool each_line_wanted(std::FILE *out) { return isatty(fileno(out)) == 1; }

event_log::event_log(std::FILE *out, log_style style, time_point start, duration unit)
    : out_(out), style_(style), start_(start), unit_(unit) {
    // Must come before any other operation on the stream, as setvbuf requires. With full buffering
    // a newline does not push a line out; it leaves on a flush or when the buffer is full.
    std::setvbuf(out_, nullptr, _IOFBF, out_buffer);
    line_.reserve(1024);
}

// Builds the whole line in line_ and passes it on with one fwrite. line_ is cleared rather than
// replaced, which keeps its capacity for the next event.
void event_log::write(const event &e) {
    // Quiet: the summary alone, which in JSON is the exit line.
    if (style_.quiet && (e.kind != event_kind::exit || style_.format == log_format::human)) return;
    line_.clear();
    // JSON lines get no colour even if the style asks for it, since escape sequences around the
    // object would break a parser.
    const char *colour = style_.colour && style_.format == log_format::human ? colour_of(e) : nullptr;
    if (colour != nullptr) line_ += colour;
    if (style_.format == log_format::json)
        json(e, line_);
    else
        human(e, line_);
    if (colour != nullptr) line_ += "\x1b[0m";
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), out_);
    // Set before the flush below, which clears it again; the other order would leave the log
    // marked unflushed with nothing waiting.
    unflushed_ = true;
    if (style_.each_line) flush();
}

void event_log::flush() {
    std::fflush(out_);
    unflushed_ = false;
}

// Uses the same formatters as write() but a string of its own, so it disturbs neither line_ nor
// the stream, and ignores the quiet setting.
std::string event_log::format(const event &e) const {
    std::string line;
    if (style_.format == log_format::json)
        json(e, line);
    else
        human(e, line);
    return line;
}

// Any unit other than one millisecond is labelled as seconds.
std::string event_log::units(std::int64_t n) const {
    return std::to_string(n) + (unit_ == std::chrono::milliseconds(1) ? " ms" : " s");
}

// Works out the description first, then appends time, pid, name and description in that order. The
// kind decides which optional fields are dereferenced: timeout, init-start, invalid and killed
// need value, for example, and near-miss needs margin.
void event_log::human(const event &e, std::string &line) const {
    std::string what;
    switch (e.kind) {
    case event_kind::open: what = "open"; break;
    case event_kind::refused:
        what = "open refused: " + error_text(e.error);
        // The reason has two readings: without a path it explains the failure and goes in
        // brackets; with one it says what the path is, as in "open refused: ...: "/x" is ...".
        if (!e.reason.empty() && e.path.empty()) what += " (" + std::string(e.reason) + ")";
        if (!e.reason.empty() && !e.path.empty())
            what += ": \"" + escape_bytes(e.path) + "\" is " + std::string(e.reason);
        break;
    case event_kind::register_: what = "register"; break;
    case event_kind::timeout: what = "timeout " + units(*e.value); break;
    case event_kind::trigger: what = "trigger"; break;
    case event_kind::near_miss: what = "near miss: " + margin_text(*e.margin); break;
    case event_kind::release: what = "release"; break;
    case event_kind::init_start:
        what = "init-start " + (*e.value == 0 ? std::string("0 (no limit)") : units(*e.value));
        break;
    case event_kind::init_done: what = "init-done"; break;
    case event_kind::start: what = "start (announces this client)"; break;
    case event_kind::invalid:
        // value is the record's full length, while bytes may hold just its beginning. A 200-byte
        // record of which 64 were kept ends in "..." and is still reported as 200 bytes.
        what = "invalid command \"" + escape_bytes(e.bytes) + "\"" +
               (e.bytes.size() < static_cast<std::size_t>(*e.value) ? "..." : "") + " (" +
               plural(static_cast<std::uint64_t>(*e.value), "byte", "bytes") + "): " + std::string(e.reason);
        break;
    case event_kind::ping: what = "ping (event byte sent)"; break;
    case event_kind::expired: {
        const expiry &x = *e.expired;
        switch (x.cause) {
        case expiry_cause::countdown:
            what = "EXPIRED: no trigger for " + fixed(seconds(x.since_trigger), 3) + " s (timeout " + units(x.timeout) +
                   ", noticed " + fixed(seconds(x.late) * 1000, 1) + " ms late), after " +
                   plural(x.triggers, "trigger", "triggers");
            break;
        case expiry_cause::close:
            what = "EXPIRED: closed without release, after " + plural(x.triggers, "trigger", "triggers");
            break;
        case expiry_cause::init: what = "EXPIRED: init phase not done within " + units(x.timeout); break;
        case expiry_cause::announcement:
            what = "EXPIRED: announced client did not register within " + units(x.timeout);
            break;
        }
        // These suffixes apply to whichever cause was chosen above, so they stay outside the inner
        // switch.
        if (x.during_stall) what += ", during a stall";
        if (x.reset) what += "; RESET: stopping every process of the program";
        break;
    }
    case event_kind::stalls: what = stall_plan_text(*e.stall); break;
    case event_kind::stalled:
        what = "STALLED: the program tree is held for " + fixed(seconds(e.stall->length), 3) + " s";
        break;
    case event_kind::resumed: what = "resumed after " + fixed(seconds(e.stall->length), 3) + " s"; break;
    // A one-shot connection has nothing to release.
    case event_kind::close: what = e.client && !e.released ? "close without release" : "close"; break;
    case event_kind::exit: what = "exit: " + exit_text(e); break;
    case event_kind::overloaded:
        what = "overloaded: " + plural(e.calls, "call", "calls") + " of the device waited up to " +
               fixed(seconds(e.waited) * 1000, 1) + " ms to be served, more than the " +
               fixed(seconds(promised_precision) * 1000, 1) +
               " ms promised; deadlines meanwhile were judged up to that late, never early";
        break;
    case event_kind::unfinished:
        if (*e.open_item == expiry_cause::init)
            what = "at exit: init phase still open (init-start " +
                   (*e.value == 0 ? std::string("0") : units(*e.value)) + ", " + fixed(seconds(e.waited), 3) +
                   " s ago)";
        else
            what = "at exit: announced client never registered (timeout " + units(*e.value) + ", " +
                   fixed(seconds(e.waited), 3) + " s ago)";
        break;
    case event_kind::killed: what = "killed with " + signal_name(static_cast<int>(*e.value)); break;
    case event_kind::memory_stalled:
        what = "KILLED: the memory of its call" + (e.reason.empty() ? std::string() : " " + std::string(e.reason)) +
               " did not come in time (a file system that does not answer?)";
        break;
    }
    // A refused open has its error in the text already. For a trigger the error and the count
    // exclude each other: the count is read only on success, so a failed trigger may come without
    // a value.
    if (e.error != 0 && e.kind != event_kind::refused) what += " -> failed with " + error_text(e.error);
    if (e.kind == event_kind::trigger && e.error == 0) what += " #" + std::to_string(*e.value);

    // The line may already begin with a colour sequence from write(), so the width is measured
    // from here. 1.234 is five characters and gets four spaces in front; 12345.678 fills the nine,
    // and longer times are left as they are, which also keeps the unsigned subtraction from
    // wrapping.
    const std::size_t begin = line.size();
    append_fixed(line, seconds(e.at - start_), 3);
    const std::size_t width = line.size() - begin;
    if (width < 9) line.insert(begin, 9 - width, ' ');
    // Overload and stalls concern no single process, so a pid would mislead.
    if (e.kind != event_kind::overloaded && !e.stall) {
        line += "  pid ";
        line += std::to_string(e.pid);
    }
    if (names_client(e)) {
        line += "  ";
        line += quoted(e.name);
    }
    // The name of a killed event is a process name, so it is labelled as such, and left out when
    // unknown instead of shown as "(no name)".
    if (e.kind == event_kind::killed && e.name) {
        line += "  process ";
        line += quoted(e.name);
    }
    line += "  ";
    line += what;
}

// Flattened: it runs for every event, and the fields are the bulk of its work.
[[gnu::flatten]] void event_log::json(const event &e, std::string &line) const {
    // The closing brace is written when f is destroyed on return, before write() adds the newline.
    // Facts that do not apply to an event are left out rather than written as null.
    json_fields f(line);
    f.secs("t", e.at - start_).text("event", event_name(e.kind));
    if (e.kind != event_kind::overloaded && !e.stall) f.number("pid", e.pid);
    if (e.name) f.text(e.kind == event_kind::killed ? "process" : "name", escape_bytes(*e.name));
    if (e.value &&
        (e.kind == event_kind::timeout || e.kind == event_kind::init_start || e.kind == event_kind::unfinished))
        f.number("value", *e.value);
    // The event's one value field means something different for each kind, so it gets a key by
    // kind: "value" for units of time, "count" here, "signal" and "length" below. Writing it under
    // one key would mix them up.
    if (e.kind == event_kind::trigger && e.error == 0) f.number("count", *e.value);
    if (e.status) f.number("status", *e.status);
    if ((e.kind == event_kind::exit || e.kind == event_kind::killed) && e.value) f.number("signal", *e.value);
    if (e.error != 0) f.text("error", tools::errno_name(e.error));
    if (e.kind == event_kind::invalid) {
        f.text("command", escape_bytes(e.bytes)).number("length", *e.value).text("reason", e.reason);
    }
    if (e.kind == event_kind::refused && !e.reason.empty())
        f.text("path", escape_bytes(e.path)).text("reason", e.reason);
    if (e.kind == event_kind::memory_stalled && !e.reason.empty()) f.text("call", e.reason);
    if (e.kind == event_kind::close) f.flag("released", e.released);
    if (e.expired) {
        const expiry &x = *e.expired;
        f.text("cause", cause_name(x.cause)).number("timeout", x.timeout).secs("late", x.late);
        // Only these two causes come from a client's own countdown; for the others there are no
        // triggers to report.
        if (x.cause == expiry_cause::countdown || x.cause == expiry_cause::close)
            f.secs("since_trigger", x.since_trigger).unsigned_number("triggers", x.triggers);
        f.flag("reset", x.reset);
        // Present only when true, unlike "reset" above, so a reader must take its absence as
        // false.
        if (x.during_stall) f.flag("during_stall", true);
    }
    if (e.stall && e.kind == event_kind::stalls) {
        // As in the human text, a non-zero interval means a fixed plan. The length key differs
        // too: "length" is exact, "max_length" is a bound.
        f.text("plan", e.stall->every > duration::zero() ? "fixed" : "random")
            .text("method", method_name(e.stall->method));
        if (e.stall->every > duration::zero())
            f.secs("every", e.stall->every).secs("length", e.stall->length);
        else
            f.secs("max_length", e.stall->length).unsigned_number("seed", e.stall->seed);
    } else if (e.stall) {
        f.secs("length", e.stall->length);
    }
    if (e.kind == event_kind::near_miss)
        f.secs("gap", e.margin->gap).secs("slack", e.margin->slack()).ratio("fraction", e.margin->fraction());
    if (e.kind == event_kind::overloaded) f.secs("waited", e.waited).unsigned_number("calls", e.calls);
    if (e.kind == event_kind::unfinished) f.text("cause", cause_name(*e.open_item)).secs("waited", e.waited);
    if (e.summary) {
        f.unsigned_number("clients", e.summary->clients)
            .unsigned_number("triggers", e.summary->triggers)
            .unsigned_number("expiries", e.summary->expiries)
            .unsigned_number("near_misses", e.summary->near_misses);
    }
}

void event_log::write_clients(const std::vector<client_record> &clients, time_point now) {
    // Quiet JSON is the exit line alone.
    if (style_.format != log_format::json || style_.quiet || clients.empty()) return;
    for (const client_record &c : clients) {
        line_.clear();
        {
            // The inner block ends the writer's life, and so closes the object, before the newline
            // is appended.
            json_fields f(line_);
            f.secs("t", now - start_).text("event", "client").number("pid", c.pid);
            if (c.name) f.text("name", escape_bytes(*c.name));
            f.unsigned_number("triggers", c.triggers)
                .unsigned_number("expiries", c.expiries)
                .flag("released", c.released)
                .unsigned_number("near_misses", c.near_misses);
            if (c.least_slack) {
                f.secs("least_slack", c.least_slack->slack())
                    .ratio("least_slack_fraction", c.least_slack->fraction())
                    .secs("gap_p50", c.gap_p50)
                    .secs("gap_p99", c.gap_p99)
                    .secs("gap_max", c.gap_max);
            } else {
                // Nulls keep the same gap keys in every client line and cannot be mistaken for a
                // measured zero.
                for (const char *key : {"least_slack", "least_slack_fraction", "gap_p50", "gap_p99", "gap_max"})
                    f.null(key);
            }
        }
        line_ += '\n';
        std::fwrite(line_.data(), 1, line_.size(), out_);
    }
    // One flush serves the whole batch, even when each line is to be shown at once.
    unflushed_ = true;
    if (style_.each_line) flush();
}

// Does not look at quiet: in the human form this summary is all that a quiet log prints.
void event_log::write_summary(const totals &counts, const std::vector<client_record> &clients) {
    // In JSON the exit line carries the counts already.
    if (style_.format == log_format::json) return;
    std::string text = "summary: " + plural(counts.clients, "client", "clients") + ", " +
                       plural(counts.triggers, "trigger", "triggers") + ", " +
                       plural(counts.expiries, "expiry", "expiries") + "\n";
    for (const client_record &c : clients) {
        text += "  " + quoted(c.name) + "  pid " + std::to_string(c.pid) + "  " +
                plural(c.triggers, "trigger", "triggers") + "  " +
                (c.expiries > 0 ? plural(c.expiries, "expiry", "expiries") : std::string("no expiry")) +
                (c.released ? ", released" : "") + client_margins(c) + "\n";
    }
    // The list may hold fewer clients than were counted: 12 counted and 10 listed gives "... and 2
    // more". The test also keeps the unsigned difference from wrapping.
    if (clients.size() < counts.clients)
        text += "  ... and " + std::to_string(counts.clients - clients.size()) + " more\n";
    std::fwrite(text.data(), 1, text.size(), out_);
    // Flushes whatever the style, so the summary and any lines still waiting go out together.
    flush();
}

}  // namespace revozavoz::sim
