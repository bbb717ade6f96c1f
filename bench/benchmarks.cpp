// Times every operation against the bare system calls that carry the same
// bytes, the same command through dprintf, and sd_notify, in one run, and
// checks each operation's time budget. Run through bench/run.sh, which puts
// /dev/null at /dev/watchdog in a private mount namespace.
#include "notify_peer.hpp"
#include "operations.hpp"

#include <benchmark/benchmark.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace revozavoz_bench;

namespace {

// A single slow repetition says nothing about the code; the fastest one is
// the closest to the cost of the calls themselves.
double fastest(const std::vector<double> &values) { return *std::min_element(values.begin(), values.end()); }

// The session is opened before the loop and closed after it, so the timing covers only the calls
// to variant.
void run_variant(benchmark::State &state, const operation &op, call variant) {
    session s = open_session(op);
    // A skipped run reaches ReportRuns with its error flag set and is dropped there, so summarise
    // sees that side as missing.
    if (s.fd < 0) {
        state.SkipWithError("cannot open /dev/watchdog");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(variant(s));
    close(s.fd);
}

// The first argument 0 leaves NOTIFY_SOCKET in the environment; were it unset, every later
// iteration would return without sending anything.
void run_sd_notify(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(sd_notify(0, "WATCHDOG=1"));
}

void run_strerror(benchmark::State &state) {
    int32_t code = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(watchdog_strerror(code));
        // Steps through 0, -1, ... -6 and back to 0, so the timing averages seven codes instead of
        // repeating one.
        code = code == -6 ? 0 : code - 1;
    }
}

void run_get_fd(benchmark::State &state) {
    int32_t handle = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(watchdog_get_fd(handle));
        // Cycles through 1 to 256: 255 gives 256, and 256 & 0xff is 0, which gives 1 again. Handle
        // 0 is never asked for.
        handle = (handle & 0xff) + 1;
    }
}

// Every thread triggers a registration of its own.
void run_trigger_threads(benchmark::State &state, bool library) {
    const int32_t handle = watchdog_register(client_name);
    if (handle < 1) {
        state.SkipWithError("watchdog_register failed");
        return;
    }
    // Looked up once, so the bare loop writes to the library's own descriptor without paying for
    // the lookup.
    const int fd = watchdog_get_fd(handle);
    if (library)
        for (auto _ : state) benchmark::DoNotOptimize(watchdog_trigger(handle));
    else
        for (auto _ : state) benchmark::DoNotOptimize(bare_write(fd, "trigger"));
    // Yields the items_per_second counter that ReportRuns looks for; without it the threads table
    // would have no figures.
    state.SetItemsProcessed(state.iterations());
    watchdog_release(handle);
}

// Zero in either field means "not measured"; summarise and its helpers rely on that.
struct result {
    double fastest_ns = 0;
    double items_per_second = 0;
};

// Prints as usual and keeps each benchmark's aggregates for the summary.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, result> results;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Aggregates exist only when a benchmark is repeated, so a run without repetitions
            // leaves results empty.
            if (run.run_type != Run::RT_Aggregate || run.error_occurred) continue;
            // run_name carries no aggregate suffix, so "fastest" and "median" of one benchmark
            // fill the same entry.
            result &r = results[run.run_name.str()];
            if (run.aggregate_name == "fastest") r.fastest_ns = run.GetAdjustedRealTime();
            // The rate comes from the median because "fastest" takes the minimum, which for a rate
            // would pick the slowest repetition.
            if (run.aggregate_name == "median") {
                const auto it = run.counters.find("items_per_second");
                if (it != run.counters.end()) r.items_per_second = it->second.value;
            }
        }
    }
};

std::vector<int> thread_counts() {
    std::vector<int> counts{1, 2, 4};
    // hardware_concurrency may return 0 when the count is unknown.
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // With 16 hardware threads the list is 1, 2, 4, 16; with 4 or fewer it stays 1, 2, 4, so no
    // count appears twice.
    if (all > 4) counts.push_back(all);
    return counts;
}

// The names built here are the keys summarise looks up, so a change to one must be made in both.
void register_benchmarks() {
    const auto add = [](const std::string &name, auto &&function) {
        return benchmark::RegisterBenchmark(name.c_str(), function)->ComputeStatistics("fastest", fastest);
    };
    for (const operation &op : operations) {
        const std::string name = op.name;
        // The lambda refers to the element of operations itself, which must stay in place until
        // the benchmarks have run.
        add(name + "/bare", [&op](benchmark::State &st) { run_variant(st, op, op.bare); });
        add(name + "/library", [&op](benchmark::State &st) { run_variant(st, op, op.library); });
        if (op.formatted != nullptr)
            add(name + "/dprintf", [&op](benchmark::State &st) { run_variant(st, op, op.formatted); });
    }
    add("trigger/sd_notify", run_sd_notify);
    add("strerror/library", run_strerror);
    add("get_fd/library", run_get_fd);
    for (const bool library : {false, true}) {
        auto *b = add(std::string("trigger_threads/") + (library ? "library" : "bare"),
                      [library](benchmark::State &st) { run_trigger_threads(st, library); });
        // Rates are taken from wall time, and "/real_time" joins the name, ahead of "/threads:N";
        // summarise rebuilds that suffix.
        b->UseRealTime();
        for (const int threads : thread_counts()) b->Threads(threads);
    }
}

// A blank column where there is nothing to compare.
void print_ratio(int width, double value) {
    if (value > 0)
        std::printf("%*.3f ", width, value);
    else
        std::printf("%*s ", width, "");
}

// A missing name gives 0, the same as an unmeasured figure, so callers need one test only.
double fastest_of(const std::map<std::string, result> &results, const std::string &name) {
    const auto it = results.find(name);
    return it == results.end() ? 0 : it->second.fastest_ns;
}

double throughput_of(const std::map<std::string, result> &results, const std::string &name) {
    const auto it = results.find(name);
    return it == results.end() ? 0 : it->second.items_per_second;
}

// The figures the budgets are about; false when an operation is over budget
// or lacks one side of its comparison. Operations that a filter left out
// are not reported.
bool summarise(const std::map<std::string, result> &results) {
    bool within = true;
    bool header = false;
    for (const operation &op : operations) {
        const std::string name = op.name;
        const double bare = fastest_of(results, name + "/bare");
        const double library = fastest_of(results, name + "/library");
        if (bare == 0 && library == 0) continue;
        if (!header) {
            std::printf("\n%-11s %9s %11s %8s %7s %9s %10s\n", "operation", "bare ns", "library ns", "lib/bare",
                        "budget", "dprintf/", "sd_notify/");
            header = true;
        }
        // If either side is missing r is 0 and the check below fails. With bare 200 ns and library
        // 210 ns, r is 1.05, which passes a budget of 1.10 but not 1.00.
        const double r = bare > 0 ? library / bare : 0;
        const bool ok = r > 0 && r <= op.time_budget;
        within = within && ok;
        std::printf("%-11s %9.1f %11.1f %8.3f %7.2f ", op.name, bare, library, r, op.time_budget);
        print_ratio(9, bare > 0 ? fastest_of(results, name + "/dprintf") / bare : 0);
        print_ratio(10, bare > 0 && name == "trigger" ? fastest_of(results, "trigger/sd_notify") / bare : 0);
        std::printf(" %s\n", ok ? "ok" : bare == 0 || library == 0 ? "INCOMPLETE" : "OVER BUDGET");
    }
    // The second table gets its own header, again only once it has a row. Its figures do not
    // affect the verdict.
    header = false;
    for (const int threads : thread_counts()) {
        const std::string suffix = "/real_time/threads:" + std::to_string(threads);
        const double bare = throughput_of(results, "trigger_threads/bare" + suffix);
        const double library = throughput_of(results, "trigger_threads/library" + suffix);
        if (bare == 0 && library == 0) continue;
        if (!header) {
            std::printf("\n%-8s %16s %16s %8s\n", "threads", "bare trig/s", "library trig/s", "lib/bare");
            header = true;
        }
        std::printf("%-8d %16.0f %16.0f %8.3f\n", threads, bare, library, bare > 0 ? library / bare : 0);
    }
    // Nothing collected counts as a failure, so a filter that matches nothing cannot pass.
    return within && !results.empty();
}

}  // namespace

int main(int argc, char **argv) {
    // Checked before anything is registered or run, since the benchmarks open and write to
    // /dev/watchdog.
    if (!device_is_stand_in()) {
        std::fprintf(stderr, "revozavoz-bench: /dev/watchdog is not /dev/null; run me through bench/run.sh\n");
        return 2;
    }
    notify_peer peer;
    if (!peer.ready()) {
        std::fprintf(stderr, "revozavoz-bench: cannot bind the notification socket\n");
        return 2;
    }
    // Initialize takes the library's own flags out of argv, so whatever remains is reported as
    // unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    register_benchmarks();
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Exit status 1 means a missed budget or missing figures; 2 means the benchmarks never
    // started.
    return summarise(reporter.results) ? 0 : 1;
}
