// A fleet of clients under revozavoz-sim, timed by the clients' own clocks.
//
//   revozavoz-fleet run OUT [CLIENTS SECONDS TIMEOUT_MS PERIOD_MS PING_MS]
//       (as revozavoz-sim's program) one thread per client: register,
//       timeout, a trigger every PERIOD_MS on an absolute schedule, and the
//       event byte timed against PING_MS after each trigger. Every tenth
//       client stalls once, between 20% and 80% of the run. Writes what the
//       clients saw to OUT.
//   revozavoz-fleet report LOG OUT
//       reads the simulator's JSON log and OUT, prints the figures, and
//       exits 1 when a goal is missed.
//
// All times are CLOCK_MONOTONIC, one clock for every process. The log's "t"
// counts from the simulator's start, which the clients do not know; each
// register is bracketed by the client's clock before and after the call,
// and the log's time of it must lie in between, so together they bound the
// start tightly. Lateness is taken against the earliest moment the
// simulator can have seen the trigger (the client's clock before its
// write), so it can only be overstated.
#include "monotonic.hpp"
#include "revozavoz.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using revozavoz_bench::ms;
using revozavoz_bench::now;
using revozavoz_bench::ns;
using revozavoz_bench::sleep_until;
constexpr ns goal_late = 2 * ms;  // p99 of pings and of expiry reports

struct plan {
    int clients = 1000;
    ns seconds = 10;
    ns timeout = 50 * ms;
    ns period = 17 * ms;
    ns ping = 10 * ms;
};

struct client_result {
    std::string name;
    ns register_before = 0, register_after = 0;
    std::vector<ns> ping_late;     // per trigger whose event byte came before the next trigger
    std::vector<ns> trigger_took;  // each trigger's call, queueing in the simulator included
    std::uint64_t triggers = 0, missed_pings = 0, failures = 0;
    // Triggers this client itself made too late (it was not scheduled in
    // time), by its own clock: an expiry then is deserved. "Unsure": later
    // than a timeout after the last one began, sooner than after it returned.
    std::uint64_t late_triggers = 0, unsure_triggers = 0;
    bool stalled = false;
    ns last_trigger = 0;  // the clock before the last trigger's write
};

void run_client(int index, const plan &p, ns start, client_result &r) {
    r.name = "fleet-" + std::to_string(index);
    r.register_before = now();
    const int32_t handle = watchdog_register(r.name.c_str());
    r.register_after = now();
    const ns end = start + p.seconds * 1'000'000'000LL;
    // Spread over the period, so that the load is even rather than in bursts.
    ns next = start + p.period * index / p.clients;
    // The countdown starts with the timeout: set it when the schedule begins.
    sleep_until(next);
    if (handle < 0 || watchdog_settimeout(handle, static_cast<int32_t>(p.timeout / ms)) < 0) {
        ++r.failures;
        return;
    }
    const int fd = watchdog_get_fd(handle);
    r.stalled = index % 10 == 0;
    const ns stall_at = start + (end - start) * (20 + (index * 7919) % 60) / 100;
    r.ping_late.reserve(static_cast<std::size_t>((end - start) / p.period + 1));
    r.trigger_took.reserve(r.ping_late.capacity());
    ns previous_before = now(), previous_after = previous_before;  // the timeout's call
    while (next < end && !(r.stalled && next >= stall_at)) {
        sleep_until(next);
        while (watchdog_poll(handle) == 1) {
        }  // a byte that came after its window
        const ns before = now();
        if (before > previous_after + p.timeout)
            ++r.late_triggers;
        else if (before > previous_before + p.timeout)
            ++r.unsure_triggers;
        if (watchdog_trigger(handle) < 0) ++r.failures;
        previous_before = before;
        previous_after = now();
        r.trigger_took.push_back(previous_after - before);
        ++r.triggers;
        r.last_trigger = before;
        next += p.period;
        // The event byte, until the next trigger is due.
        bool pinged = false;
        for (;;) {
            const ns left = next - now();
            pollfd ready{fd, POLLIN, 0};
            const int n = poll(&ready, 1, left > 0 ? static_cast<int>((left + ms - 1) / ms) : 0);
            if (n > 0) {
                const ns at = now();
                watchdog_poll(handle);
                r.ping_late.push_back(at - before - p.ping);
                pinged = true;
                break;
            }
            if (now() >= next) break;
        }
        if (!pinged) ++r.missed_pings;
    }
    if (r.stalled) sleep_until(end + p.timeout);  // long enough to expire, still registered
    watchdog_release(handle);
}

ns percentile(std::vector<ns> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// "WHAT n p50 p99 p99.9 max", as report reads it back.
void write_figures(std::ostream &out, const char *what, const std::vector<ns> &values) {
    out << what << ' ' << values.size() << ' ' << percentile(values, 0.5) << ' ' << percentile(values, 0.99) << ' '
        << percentile(values, 0.999) << ' ' << (values.empty() ? 0 : *std::max_element(values.begin(), values.end()))
        << '\n';
}

int run(int argc, char **argv) {
    plan p;
    const auto number = [&](int i, ns fallback) { return i < argc ? std::atoll(argv[i]) : fallback; };
    p.clients = static_cast<int>(number(3, p.clients));
    p.seconds = number(4, p.seconds);
    p.timeout = number(5, p.timeout / ms) * ms;
    p.period = number(6, p.period / ms) * ms;
    p.ping = number(7, p.ping / ms) * ms;
    // The clock's anchor: registrations made one at a time while the
    // simulator has nothing else to do, each bracketed by our clock.
    std::vector<client_result> anchors(20);
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        anchors[i].name = "clock-" + std::to_string(i);
        anchors[i].register_before = now();
        const int32_t handle = watchdog_register(anchors[i].name.c_str());
        anchors[i].register_after = now();
        if (handle < 0) return 1;
        watchdog_release(handle);
    }
    std::vector<client_result> results(static_cast<std::size_t>(p.clients));
    std::vector<std::thread> threads;
    threads.reserve(results.size());
    const ns start = now() + 500 * ms;  // every thread registered before the first trigger
    for (int i = 0; i < p.clients; ++i)
        threads.emplace_back(run_client, i, std::cref(p), start, std::ref(results[static_cast<std::size_t>(i)]));
    for (auto &t : threads) t.join();
    const ns finished = now();

    std::ofstream out(argv[2]);
    out << "plan " << p.clients << ' ' << p.seconds << ' ' << p.timeout << ' ' << p.period << ' ' << p.ping << '\n';
    for (const client_result &a : anchors)
        out << "client " << a.name << ' ' << a.register_before << ' ' << a.register_after << " 0 0 0 0\n";
    std::vector<ns> late, took;
    std::uint64_t triggers = 0, missed = 0, failures = 0;
    for (const client_result &r : results) {
        out << "client " << r.name << ' ' << r.register_before << ' ' << r.register_after << ' ' << r.stalled << ' '
            << r.last_trigger << ' ' << r.late_triggers << ' ' << r.unsure_triggers << '\n';
        late.insert(late.end(), r.ping_late.begin(), r.ping_late.end());
        took.insert(took.end(), r.trigger_took.begin(), r.trigger_took.end());
        triggers += r.triggers;
        missed += r.missed_pings;
        failures += r.failures;
    }
    write_figures(out, "pings", late);
    write_figures(out, "calls", took);
    out << "triggers " << triggers << ' ' << missed << ' ' << failures << ' ' << finished - start << '\n';
    return failures == 0 ? 0 : 1;
}

int report(char **argv) {
    std::ifstream log(argv[2]);
    std::map<std::string, double> registered;  // log time of each register
    std::vector<std::pair<std::string, double>> expired;
    std::uint64_t overloaded = 0;
    double longest_busy = 0;
    for (std::string line; std::getline(log, line);) {
        const auto e = nlohmann::json::parse(line);
        const std::string kind = e.at("event");
        if (kind == "register") registered[e.at("name")] = e.at("t");
        if (kind == "expired") expired.emplace_back(e.value("name", ""), e.at("t"));
        if (kind == "overloaded") {
            ++overloaded;
            longest_busy = std::max(longest_busy, e.at("waited").get<double>());
        }
    }
    std::ifstream out(argv[3]);
    ns timeout = 0, period = 0, ping = 0;
    int clients = 0;
    ns seconds = 0;
    std::map<std::string, ns> stalled;              // name: its last trigger
    std::map<std::string, std::uint64_t> deserved;  // name: expiries its own late triggers account for
    std::uint64_t late_triggers = 0, unsure_triggers = 0;
    ns start_low = 0, start_high = INT64_MAX;
    std::vector<ns> pings(5), calls(5);
    std::uint64_t triggers = 0, missed = 0, failures = 0;
    ns took = 0;
    for (std::string line; std::getline(out, line);) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "plan") words >> clients >> seconds >> timeout >> period >> ping;
        if (what == "pings") words >> pings[0] >> pings[1] >> pings[2] >> pings[3] >> pings[4];
        if (what == "calls") words >> calls[0] >> calls[1] >> calls[2] >> calls[3] >> calls[4];
        if (what == "triggers") words >> triggers >> missed >> failures >> took;
        if (what != "client") continue;
        std::string name;
        ns before = 0, after = 0, last = 0;
        bool stall = false;
        std::uint64_t late = 0, unsure = 0;
        words >> name >> before >> after >> stall >> last >> late >> unsure;
        if (stall) stalled[name] = last;
        deserved[name] = late + unsure;
        late_triggers += late;
        unsure_triggers += unsure;
        if (const auto found = registered.find(name); found != registered.end()) {
            const ns t = static_cast<ns>(found->second * 1e9);
            start_low = std::max(start_low, before - t - 1000);  // the log's microseconds, rounded
            start_high = std::min(start_high, after - t + 1000);
        }
    }
    std::vector<ns> expiry_late;
    std::uint64_t false_expiries = 0;
    std::set<std::string> reported;
    for (const auto &[name, t] : expired) {
        const auto found = stalled.find(name);
        // Taken at the latest the start can be: lateness is overstated, never hidden.
        const ns at = start_high + static_cast<ns>(t * 1e9);
        if (found == stalled.end() || at < found->second + timeout) {
            // Before the stall (or for a client that never stalls): deserved
            // only by a trigger the client itself made late.
            if (deserved[name] > 0)
                --deserved[name];
            else
                ++false_expiries;
            continue;
        }
        reported.insert(name);
        expiry_late.push_back(at - found->second - timeout);
    }
    const auto msf = [](ns v) { return static_cast<double>(v) / 1e6; };
    std::printf("fleet: %d clients, %lld s, timeout %.0f ms, a trigger every %.0f ms, ping at %.0f ms\n", clients,
                static_cast<long long>(seconds), msf(timeout), msf(period), msf(ping));
    // Every client makes its triggers on schedule, or as fast as it is served.
    std::printf("triggers            %llu in %.2f s (%.0f/s), failed calls %llu\n",
                static_cast<unsigned long long>(triggers), static_cast<double>(took) / 1e9,
                static_cast<double>(triggers) * 1e9 / static_cast<double>(took),
                static_cast<unsigned long long>(failures));
    std::printf("clock offset        known to %.3f ms\n", msf(start_high - start_low));
    // What a trigger costs its caller, waiting in the simulator's queue included.
    std::printf("trigger call (ms)   n=%lld p50 %.3f p99 %.3f p99.9 %.3f max %.3f\n", static_cast<long long>(calls[0]),
                msf(calls[1]), msf(calls[2]), msf(calls[3]), msf(calls[4]));
    std::printf("ping late (ms)      n=%lld p50 %.3f p99 %.3f p99.9 %.3f max %.3f; missed %llu\n",
                static_cast<long long>(pings[0]), msf(pings[1]), msf(pings[2]), msf(pings[3]), msf(pings[4]),
                static_cast<unsigned long long>(missed));
    std::printf("expiry late (ms)    n=%zu of %zu stalled: p50 %.3f p99 %.3f max %.3f\n", expiry_late.size(),
                stalled.size(), msf(percentile(expiry_late, 0.5)), msf(percentile(expiry_late, 0.99)),
                expiry_late.empty() ? 0.0 : msf(*std::max_element(expiry_late.begin(), expiry_late.end())));
    std::printf(
        "false expiries      %llu (not made up for by the clients' own late triggers: %llu surely late, "
        "%llu after a call so slow that the client cannot tell)\n",
        static_cast<unsigned long long>(false_expiries), static_cast<unsigned long long>(late_triggers),
        static_cast<unsigned long long>(unsure_triggers));
    std::printf("overloaded lines    %llu (longest wait %.1f ms)\n", static_cast<unsigned long long>(overloaded),
                longest_busy * 1e3);
    const bool met = false_expiries == 0 && reported.size() == stalled.size() && failures == 0 &&
                     percentile(expiry_late, 0.99) <= goal_late && pings[2] <= goal_late;
    std::printf("%s\n", met ? "goals met" : "GOALS MISSED");
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return run(argc, argv);
        if (argc == 4 && std::strcmp(argv[1], "report") == 0) return report(argv);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "revozavoz-fleet: %s\n", failure.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: revozavoz-fleet run OUT [CLIENTS SECONDS TIMEOUT_MS PERIOD_MS PING_MS]\n"
                 "       revozavoz-fleet report LOG OUT\n");
    return 2;
}
