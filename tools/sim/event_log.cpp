#include "event_log.hpp"

#include "errno_names.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <sys/wait.h>

namespace sim {

namespace {

double seconds(duration d) { return std::chrono::duration<double>(d).count(); }

std::string quoted(const std::optional<std::string> &name) {
    return name ? "\"" + escape_bytes(*name) + "\"" : std::string("(no name)");
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string plural(std::uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string exit_text(const event &e) {
    std::string status = "status " + std::to_string(*e.status);
    if (!e.value) return status;
    const int signal = static_cast<int>(*e.value);
    const char *name = sigabbrev_np(signal);
    return "killed by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "") + ", " +
           status;
}

std::string error_text(int error) { return errno_name(error) + " (" + errno_message(error) + ")"; }

}  // namespace

event_log::event_log(std::FILE *out, log_format format, time_point start, duration unit)
    : out_(out), format_(format), start_(start), unit_(unit) {}

void event_log::write(const event &e) {
    const std::string line = format(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

std::string event_log::format(const event &e) const { return format_ == log_format::json ? json(e) : human(e); }

std::string event_log::units(std::int64_t n) const {
    return std::to_string(n) + (unit_ == std::chrono::milliseconds(1) ? " ms" : " s");
}

std::string event_log::human(const event &e) const {
    std::string what;
    switch (e.kind) {
    case event_kind::open: what = "open"; break;
    case event_kind::refused:
        what = "open refused: " + error_text(e.error);
        if (!e.reason.empty()) what += " (" + std::string(e.reason) + ")";
        break;
    case event_kind::register_: what = "register"; break;
    case event_kind::timeout: what = "timeout " + units(*e.value); break;
    case event_kind::trigger: what = "trigger"; break;
    case event_kind::release: what = "release"; break;
    case event_kind::init_start:
        what = "init-start " + (*e.value == 0 ? std::string("0 (no limit)") : units(*e.value));
        break;
    case event_kind::init_done: what = "init-done"; break;
    case event_kind::start: what = "start (announces this client)"; break;
    case event_kind::invalid:
        what = "invalid command \"" + escape_bytes(e.bytes) + "\"" +
               (e.bytes.size() < static_cast<std::size_t>(*e.value) ? "..." : "") + " (" +
               plural(static_cast<std::uint64_t>(*e.value), "byte", "bytes") + "): " + std::string(e.reason);
        break;
    case event_kind::ping: what = "ping (event byte sent)"; break;
    case event_kind::expired: {
        const expiry &x = *e.expired;
        switch (x.cause) {
        case expiry_cause::countdown:
            what = "EXPIRED: no trigger for " + fixed(seconds(x.since_trigger), 3) + " s (timeout " +
                   units(x.timeout) + ", noticed " + fixed(seconds(x.late) * 1000, 1) + " ms late), after " +
                   plural(x.triggers, "trigger", "triggers");
            break;
        case expiry_cause::close:
            what = "EXPIRED: closed without release, after " + plural(x.triggers, "trigger", "triggers");
            break;
        case expiry_cause::init:
            what = "EXPIRED: init phase not done within " + units(x.timeout);
            break;
        case expiry_cause::announcement:
            what = "EXPIRED: announced client did not register within " + units(x.timeout);
            break;
        }
        if (x.reset) what += "; RESET: stopping every process of the program";
        break;
    }
    // A one-shot connection has nothing to release.
    case event_kind::close: what = e.client && !e.released ? "close without release" : "close"; break;
    case event_kind::exit: what = "exit: " + exit_text(e); break;
    }
    if (e.error != 0 && e.kind != event_kind::refused) what += " -> failed with " + error_text(e.error);
    if (e.kind == event_kind::trigger && e.error == 0) what += " #" + std::to_string(*e.value);

    std::string line = fixed(seconds(e.at - start_), 3);
    line.insert(0, line.size() < 9 ? 9 - line.size() : 0, ' ');
    line += "  pid " + std::to_string(e.pid);
    if (e.kind != event_kind::exit && e.kind != event_kind::open && e.kind != event_kind::refused &&
        !(e.kind == event_kind::expired && e.expired->cause == expiry_cause::init))
        line += "  " + quoted(e.name);
    return line + "  " + what;
}

std::string event_log::json(const event &e) const {
    nlohmann::ordered_json line;
    line["t"] = seconds(e.at - start_);
    line["event"] = event_name(e.kind);
    line["pid"] = e.pid;
    if (e.name) line["name"] = escape_bytes(*e.name);
    if (e.kind == event_kind::timeout || e.kind == event_kind::init_start) line["value"] = *e.value;
    if (e.kind == event_kind::trigger && e.error == 0) line["count"] = *e.value;
    if (e.status) line["status"] = *e.status;
    if (e.kind == event_kind::exit && e.value) line["signal"] = *e.value;
    if (e.error != 0) line["error"] = errno_name(e.error);
    if (e.kind == event_kind::invalid) {
        line["command"] = escape_bytes(e.bytes);
        line["length"] = *e.value;
        line["reason"] = e.reason;
    }
    if (e.kind == event_kind::refused && !e.reason.empty()) line["reason"] = e.reason;
    if (e.kind == event_kind::close) line["released"] = e.released;
    if (e.expired) {
        const expiry &x = *e.expired;
        line["cause"] = cause_name(x.cause);
        line["timeout"] = x.timeout;
        line["late"] = seconds(x.late);
        if (x.cause == expiry_cause::countdown || x.cause == expiry_cause::close) {
            line["since_trigger"] = seconds(x.since_trigger);
            line["triggers"] = x.triggers;
        }
        line["reset"] = x.reset;
    }
    if (e.summary) {
        line["clients"] = e.summary->clients;
        line["triggers"] = e.summary->triggers;
        line["expiries"] = e.summary->expiries;
    }
    return line.dump();
}

void event_log::write_summary(const totals &counts, const std::vector<client_record> &clients) {
    // In JSON the exit line carries the counts already.
    if (format_ == log_format::json) return;
    std::string text = "summary: " + plural(counts.clients, "client", "clients") + ", " +
                       plural(counts.triggers, "trigger", "triggers") + ", " +
                       plural(counts.expiries, "expiry", "expiries") + "\n";
    for (const client_record &c : clients) {
        text += "  " + quoted(c.name) + "  pid " + std::to_string(c.pid) + "  " +
                plural(c.triggers, "trigger", "triggers") + "  " +
                (c.expiries > 0 ? plural(c.expiries, "expiry", "expiries") : std::string("no expiry")) +
                (c.released ? ", released" : "") + "\n";
    }
    if (clients.size() < counts.clients)
        text += "  ... and " + std::to_string(counts.clients - clients.size()) + " more\n";
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

}  // namespace sim
