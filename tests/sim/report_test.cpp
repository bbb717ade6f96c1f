// --report's recorder and page, driven with events whose times the test sets:
// events in, HTML out, read back through the data-* attributes it carries.
#include "allocation_guard.hpp"
#include "report_reading.hpp"
#include "report_writer.hpp"

#include "command_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace sim = revozavoz::sim;
using revozavoz::test::marks_of;
using revozavoz::test::read_lanes;
using revozavoz::test::read_page;
using revozavoz::test::with_class;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Timeouts in the recorded events are counts of this unit, so 400 is 400 ms.
constexpr auto unit = std::chrono::milliseconds(1);

// Builds events by hand and feeds them to a recorder, so no test here waits for real time: an hour
// passes as fast as its events can be recorded.
class Report : public testing::Test {
protected:
    // Times are offsets from t0. The pid is made from the connection, so connection 1 is always
    // pid 101, and connection 0, which stands for no client, gets pid 10.
    sim::event at(sim::duration t, sim::event_kind kind, sim::connection_id connection = 0,
                  std::optional<std::string> name = std::nullopt) const {
        sim::event e;
        e.at = t0 + t;
        e.kind = kind;
        e.pid = connection == 0 ? 10 : static_cast<pid_t>(100 + connection);
        e.connection = connection;
        e.name = std::move(name);
        return e;
    }
    void record(sim::duration t, sim::event_kind kind, sim::connection_id connection = 0,
                std::optional<std::string> name = std::nullopt, std::optional<std::int64_t> value = std::nullopt) {
        sim::event e = at(t, kind, connection, std::move(name));
        e.value = value;
        recorder.record(e);
    }
    // A trigger that restarted a countdown of timeout after gap.
    void trigger(sim::duration t, sim::connection_id connection, const std::string &name, sim::duration gap,
                 sim::duration timeout) {
        sim::event e = at(t, sim::event_kind::trigger, connection, name);
        // The margin holds the gap since the countdown last started and the timeout it had; the
        // slack is the difference, so 340 ms out of 400 ms leaves 60 ms.
        e.margin = sim::trigger_margin{gap, timeout};
        recorder.record(e);
    }
    void expire(sim::duration t, sim::connection_id connection, std::optional<std::string> name,
                sim::expiry_cause cause, bool reset = false) {
        sim::event e = at(t, sim::event_kind::expired, connection, std::move(name));
        e.expired =
            sim::expiry{.cause = cause, .timeout = 0, .late = {}, .since_trigger = {}, .triggers = 0, .reset = reset};
        recorder.record(e);
    }
    void exit(sim::duration t, std::uint64_t clients, std::uint64_t triggers, std::uint64_t expiries) {
        sim::event e = at(t, sim::event_kind::exit);
        // The event's own status stays 0. The status the page shows is given separately to page().
        e.status = 0;
        e.summary = sim::totals{clients, triggers, expiries};
        recorder.record(e);
    }
    std::string page(int status = 0) {
        return sim::render_report(recorder, {.program = {"prog", "arg"}, .status = status});
    }

    // Must be declared before the recorder, which is built from it; members are initialised in the
    // order of their declaration.
    sim::time_point t0 = sim::clock::now();
    sim::report_recorder recorder{t0, unit};
};

// Each lane's marks add up to what happened; the figures are the summary's;
// init phases and announcements are bands that say how they ended.
TEST_F(Report, DrawsEachClientsMarksBandsAndFigures) {
    using k = sim::event_kind;
    // Opens an init phase on connection 9, which never registers, so it may give a band but no
    // lane.
    record(0ms, k::init_start, 9, std::nullopt, 500);
    record(1ms, k::register_, 1, "a");
    record(2ms, k::timeout, 1, "a", 400);
    // The countdown ran from the timeout at 2 ms, so the gap is 100 ms and 300 of 400 ms were
    // left, a slack of 75 %.
    trigger(102ms, 1, "a", 100ms, 400ms);
    trigger(202ms, 1, "a", 100ms, 400ms);
    record(402ms, k::ping, 1, "a");
    trigger(542ms, 1, "a", 340ms, 400ms);  // 60 ms left: 15 %
    record(542ms, k::near_miss, 1, "a");
    record(600ms, k::init_done, 9);
    record(610ms, k::start, 2, "b");
    record(611ms, k::timeout, 2, "b", 300);  // the announcement's, not a countdown
    // Another connection registers the announced name "b", which ends the announcement made on
    // connection 2.
    record(700ms, k::register_, 3, "b");
    record(701ms, k::timeout, 3, "b", 50);
    // Its countdown began at 701 ms with 50 ms to go, hence 751.
    expire(751ms, 3, "b", sim::expiry_cause::countdown);
    record(800ms, k::start, 2, "c");
    record(801ms, k::timeout, 2, "c", 100);
    // Nobody registered as "c", so the expiry has no connection and must show in a band and not in
    // a client's lane.
    expire(901ms, 0, "c", sim::expiry_cause::announcement);
    record(950ms, k::release, 1, "a");
    record(951ms, k::close, 1, "a");
    // The pids follow at(): 101 and 103 are connections 1 and 3, the two that registered.
    sim::client_record a{.pid = 101,
                         .name = "a",
                         .triggers = 3,
                         .expiries = 0,
                         .released = true,
                         .near_misses = 1,
                         .least_slack = sim::trigger_margin{340ms, 400ms},
                         .gap_p50 = 100ms,
                         .gap_p99 = 340ms,
                         .gap_max = 340ms};
    // Leaves the margin and the gaps unset, as for a client that never triggered.
    sim::client_record b;
    b.pid = 103;
    b.name = "b";
    b.expiries = 1;
    recorder.summary({a, b});
    // The two expiries are the countdown of "b" and the announcement of "c"; only the first
    // belongs to a client.
    exit(1000ms, 2, 3, 2);

    const auto html = page(3);
    const auto elements = read_page(html);
    const auto lanes = read_lanes(elements);
    ASSERT_EQ(lanes.size(), 2u);  // the announcer (connection 2) is no client
    EXPECT_EQ(lanes[0].lane.at("data-name"), "a");
    EXPECT_EQ(lanes[0].lane.at("data-pid"), "101");
    EXPECT_EQ(marks_of(lanes[0], "trigger"), 3u);
    EXPECT_EQ(marks_of(lanes[0], "ping"), 1u);
    EXPECT_EQ(marks_of(lanes[0], "near-miss"), 1u);
    EXPECT_EQ(marks_of(lanes[0], "expiry"), 0u);
    // The countdowns the three triggers restarted; the last ended with the release.
    EXPECT_EQ(marks_of(lanes[0], "deadline"), 3u);
    // The triggers at 102, 202 and 542 ms set deadlines at 502, 602 and 942 ms, all before the
    // exit at 1000 ms, so none is left over.
    EXPECT_EQ(lanes[0].lane.at("data-deadlines-after-end"), "0");
    // The indexes follow from bins 5 % wide: 15 / 5 is 3 and 75 / 5 is 15.
    std::vector<std::uint64_t> slack(sim::slack_bins, 0);
    slack[3] = 1;   // 15 %
    slack[15] = 2;  // 75 %
    EXPECT_EQ(lanes[0].slack_bins, slack);
    EXPECT_EQ(lanes[1].lane.at("data-name"), "b");
    EXPECT_EQ(marks_of(lanes[1], "expiry"), 1u);
    EXPECT_EQ(marks_of(lanes[1], "deadline"), 1u);  // the one it missed

    // Puts each band into one line of text, so kind, name, end and times are compared together and
    // in page order. The name is optional, as an init phase has none.
    std::vector<std::string> bands;
    for (const auto &band : with_class(elements, "band"))
        bands.push_back(band.at("data-kind") + " " + (band.has("data-name") ? band.at("data-name") + " " : "") +
                        band.at("data-end") + " " + band.at("data-from") + "-" + band.at("data-to"));
    EXPECT_THAT(bands, ElementsAre("init done 0.000000-0.600000", "announcement b registered 0.611000-0.700000",
                                   "announcement c expired 0.801000-0.901000"));

    const auto rows = with_class(elements, "client");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("data-lane"), "0");
    EXPECT_EQ(rows[0].at("data-triggers"), "3");
    EXPECT_EQ(rows[0].at("data-near-misses"), "1");
    // Seconds with six decimals: 400 - 340 is 60 ms.
    EXPECT_EQ(rows[0].at("data-least-slack"), "0.060000");
    // The same margin as a share of the timeout, 60 / 400.
    EXPECT_EQ(rows[0].at("data-least-fraction"), "0.150000");
    EXPECT_EQ(rows[0].at("data-gap-p50"), "0.100000");
    EXPECT_EQ(rows[0].at("data-gap-p99"), "0.340000");
    EXPECT_EQ(rows[0].at("data-gap-max"), "0.340000");
    EXPECT_EQ(rows[1].at("data-lane"), "1");
    EXPECT_FALSE(rows[1].has("data-least-slack")) << "no trigger, no margin";

    const auto run = with_class(elements, "run");
    ASSERT_EQ(run.size(), 1u);
    // The status passed to page(), not the 0 that the exit event carries.
    EXPECT_EQ(run[0].at("data-status"), "3");
    EXPECT_EQ(run[0].at("data-end"), "1.000000");
    EXPECT_EQ(run[0].at("data-clients"), "2");
    // Both clients have a lane, so there must be no note about further ones.
    EXPECT_TRUE(with_class(elements, "more").empty());
    // Self-contained: nothing is fetched, nothing runs.
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    EXPECT_THAT(html, Not(HasSubstr("http://www.w3.org/1999")));
    EXPECT_THAT(html, Not(HasSubstr("href")));
    EXPECT_THAT(html, Not(HasSubstr("src=")));
}

TEST_F(Report, SaysWhatHappenedSoFarWithoutAnEndAndMarksTheReset) {
    using k = sim::event_kind;
    record(0ms, k::register_, 1, "a");
    record(1ms, k::timeout, 1, "a", 100);
    record(2ms, k::init_start, 1, std::nullopt, 0);
    // The last event, and one that resets. No exit or summary follows, so the page has to be made
    // from the events alone, with 101 ms as the end of its time line.
    expire(101ms, 1, "a", sim::expiry_cause::countdown, true);
    const auto html = page(3);
    EXPECT_THAT(html, HasSubstr("before the program's end was seen"));
    EXPECT_THAT(html, HasSubstr("reset came at 0.101 s"));
    const auto elements = read_page(html);
    const auto bands = with_class(elements, "band");
    ASSERT_EQ(bands.size(), 1u);
    // No init_done was recorded for the phase that began at 2 ms.
    EXPECT_EQ(bands[0].at("data-end"), "open");
    EXPECT_EQ(bands[0].at("data-to"), "0.101000");  // open to the end of what was seen
    const auto lanes = read_lanes(elements);
    ASSERT_EQ(lanes.size(), 1u);
    EXPECT_EQ(marks_of(lanes[0], "expiry"), 1u);
}

struct hostile_case {
    const char *label;
    std::string raw;
    std::string text;  // as HTML text
};
// Prints the label and not the raw name, whose bytes could disturb the terminal or the test log.
void PrintTo(const hostile_case &c, std::ostream *out) { *out << c.label; }

// The fixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class HostileNames : public Report, public testing::WithParamInterface<hostile_case> {};

// Names are the program's bytes: the page shows them escaped as the log
// does, and nothing of them is markup. Read back, the attribute is the
// log's escaped name.
TEST_P(HostileNames, AreTextAndNeverMarkup) {
    // Two layers of escaping are checked at once: first the log's, then HTML's. A double quote is
    // already \x22 after the first, so it never becomes an entity, while an apostrophe passes the
    // first and turns into &#39; in the second.
    EXPECT_EQ(sim::html_text(GetParam().raw), GetParam().text);
    record(0ms, sim::event_kind::register_, 1, GetParam().raw);
    record(1ms, sim::event_kind::trigger, 1, GetParam().raw);
    sim::client_record only;
    only.pid = 101;
    only.name = GetParam().raw;
    only.triggers = 1;
    recorder.summary({only});
    exit(2ms, 1, 1, 0);
    const std::string html = page();
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    // Also a check in itself: an unescaped quote or angle bracket from the name would break a tag,
    // and read_page would report it or find other elements.
    const auto elements = read_page(html);
    const auto lanes = read_lanes(elements);
    ASSERT_EQ(lanes.size(), 1u);
    // read_page has undone the HTML layer, so what remains must be exactly the log's form of the
    // name.
    EXPECT_EQ(lanes[0].lane.at("data-name"), sim::escape_bytes(GetParam().raw));
    const auto rows = with_class(elements, "client");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("data-name"), sim::escape_bytes(GetParam().raw));
}

// The label becomes part of the test's name, so it may hold only letters, digits and underscores.
// The ampersand case guards against an entity in the name being taken as already escaped: its "&"
// has to be escaped again.
INSTANTIATE_TEST_SUITE_P(Cases, HostileNames,
                         testing::Values(hostile_case{"script", "<script>alert(1)</script>",
                                                      "&lt;script&gt;alert(1)&lt;/script&gt;"},
                                         hostile_case{"quotes", "a\"b'c", "a\\x22b&#39;c"},
                                         hostile_case{"ampersand", "&amp;&", "&amp;amp;&amp;"},
                                         hostile_case{"invalid_utf8", "\xff\xc3(", "\\xff\\xc3("},
                                         hostile_case{"controls", "a\x01\n\x1b[31m", "a\\x01\\x0a\\x1b[31m"},
                                         hostile_case{"closing_tags", "</title></svg>", "&lt;/title&gt;&lt;/svg&gt;"}),
                         [](const auto &info) { return info.param.label; });

// An hour of triggers every 10 ms, timeout 1 s: the columns merge as the run
// grows, every near miss and expiry stays drawn, and the page stays small.
TEST_F(Report, AnHourOfTriggersStaysSmallAndLosesNoNearMissOrExpiry) {
    using k = sim::event_kind;
    // 360,000 triggers of 10 ms each make 3600 s.
    constexpr std::int64_t triggers = 360'000;
    record(0ms, k::register_, 1, "busy");
    record(0ms, k::timeout, 1, "busy", 1000);
    std::uint64_t near = 0, expiries = 0;
    for (std::int64_t i = 1; i <= triggers; ++i) {
        const auto t = std::chrono::milliseconds(10 * i);
        trigger(t, 1, "busy", 10ms, 1s);
        // True for i = 17, 36017 and so on to 324017: ten near misses, 360 s apart, far enough to
        // stay in different columns as these widen.
        if (i % 36'000 == 17) {
            record(t, k::near_miss, 1, "busy");
            ++near;
        }
        if (i == 200'001) {
            // Once, a countdown ran out; the next trigger starts the next.
            expire(t + 5ms, 1, "busy", sim::expiry_cause::countdown);
            ++expiries;
        }
    }
    // Both this and the exit come after the last trigger, at 3600 s, because events are recorded
    // in order of time.
    record(3600s + 5ms, k::release, 1, "busy");
    exit(3600s + 10ms, 1, triggers, expiries);

    const std::string html = page();
    const auto lanes = read_lanes(read_page(html));
    ASSERT_EQ(lanes.size(), 1u);
    // Merging columns must add their counts, so the sum is still exact after an hour.
    EXPECT_EQ(marks_of(lanes[0], "trigger"), static_cast<std::uint64_t>(triggers));
    EXPECT_EQ(marks_of(lanes[0], "near-miss"), near);
    EXPECT_EQ(marks_of(lanes[0], "expiry"), expiries);
    // Each near miss in a pixel of its own: drawn one by one.
    EXPECT_EQ(std::count(lanes[0].marks.at("near-miss").at("data-marks").begin(),
                         lanes[0].marks.at("near-miss").at("data-marks").end(), ':'),
              static_cast<long>(near));
    // Every trigger restarted a countdown, but the one that had run out.
    EXPECT_EQ(marks_of(lanes[0], "deadline") + std::stoull(lanes[0].lane.at("data-deadlines-after-end")),
              static_cast<std::uint64_t>(triggers));
    // A budget: the whole page, for a lane drawn on every pixel.
    EXPECT_LT(html.size(), 100'000u);
    // The columns are fixed in number: a longer run makes each one wider and never adds more,
    // which is what bounds the memory and the page.
    EXPECT_EQ(recorder.lanes()[0].marks[0].size(), sim::report_columns);
}

// A timeout far longer than the run does not squeeze the run into a few
// pixels: deadlines past the end wait, and are counted, not drawn.
TEST_F(Report, DeadlinesPastTheEndNeitherStretchNorVanishUncounted) {
    using k = sim::event_kind;
    record(0ms, k::register_, 1, "slow");
    record(0ms, k::timeout, 1, "slow", 60'000);
    // The deadlines lie between 60.01 and 61 s, while the run ends at 1.01 s, so all 100 are still
    // ahead at the exit.
    for (int i = 1; i <= 100; ++i) trigger(std::chrono::milliseconds(10 * i), 1, "slow", 10ms, 60s);
    exit(1010ms, 1, 100, 0);
    const auto elements = read_page(page());
    const auto lanes = read_lanes(elements);
    ASSERT_EQ(lanes.size(), 1u);
    EXPECT_EQ(marks_of(lanes[0], "deadline"), 0u);
    EXPECT_EQ(lanes[0].lane.at("data-deadlines-after-end"), "100");
    EXPECT_LE(recorder.column_width() * static_cast<std::int64_t>(sim::report_columns), 4'000'000'000)
        << "the columns reach only a little past the run";
    // The triggers spread over the width, not into its first pixels.
    const std::string &list = lanes[0].marks.at("trigger").at("data-marks");
    // One colon for each pixel drawn: 100 pairs for 100 triggers means that no two share a pixel.
    EXPECT_EQ(std::count(list.begin(), list.end(), ':'), 100);
}

// Once its lane and its columns exist, a trigger allocates nothing: not when
// the columns widen, not when far deadlines wait.
TEST_F(Report, ATriggerAllocatesNothingOnceWarm) {
    // Warm: a trigger, a deadline and a ping have each been marked once.
    record(0ms, sim::event_kind::register_, 1, "busy");
    record(0ms, sim::event_kind::timeout, 1, "busy", 10);
    trigger(1ms, 1, "busy", 1ms, 10ms);
    record(2ms, sim::event_kind::ping, 1, "busy");
    // Raises the timeout from 10 ms to 60 s, so the deadlines in the loop below lie beyond its 30
    // s and have to wait.
    record(2ms, sim::event_kind::timeout, 1, "busy", 60'000);
    const auto widths = recorder.column_width();
    std::size_t allocations = 0;
    {
        // Lives in a block of its own around the loop, so that neither the warm-up nor the checks,
        // which may allocate, are counted. The count is read before the guard goes.
        const revozavoz::test::allocation_guard guard;
        // The name is kept short on purpose of the count: the helper copies it into the event, and
        // common standard libraries store so few characters without allocating.
        for (int i = 1; i <= 30'000; ++i) trigger(std::chrono::milliseconds(2 + i), 1, "busy", 1ms, 60s);
        allocations = guard.count();
    }
    EXPECT_EQ(allocations, 0u);
    // Makes sure the zero was measured under the hard conditions; if the loop had not widened the
    // columns, it would prove little.
    EXPECT_GT(recorder.column_width(), widths) << "the columns widened meanwhile";
    EXPECT_GT(recorder.held(0), 0u) << "deadlines waited meanwhile";
}

TEST_F(Report, KeepsLanesForTheListedClientsAndSaysHowManyMore) {
    // Twenty more than get a lane, which is the number the page must report at the end.
    constexpr std::uint64_t clients = sim::listed_clients + 20;
    // Starts at 1, since connection 0 stands for no client.
    for (sim::connection_id c = 1; c <= clients; ++c) {
        std::string name = "c";
        name += std::to_string(c);
        // The clients never register here: a trigger as the first event is enough to open a lane.
        record(std::chrono::milliseconds(c), sim::event_kind::trigger, c, name);
    }
    exit(1s, clients, clients, 0);
    const auto elements = read_page(page());
    EXPECT_EQ(read_lanes(elements).size(), sim::listed_clients);
    const auto more = with_class(elements, "more");
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].at("data-more"), "20");
}

// Gives each test a new directory of its own, so that any file left behind can be seen by listing
// it.
class ReportFile : public testing::Test {
protected:
    void SetUp() override {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in
        // place.
        char pattern[] = "/tmp/revozavoz-report-test.XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto &entry : std::filesystem::directory_iterator(dir)) all.push_back(entry.path().filename());
        // Directory order is unspecified, so the names are sorted to compare them with a fixed
        // list.
        std::sort(all.begin(), all.end());
        return all;
    }
    std::string dir;
};

TEST_F(ReportFile, ReplacesTheFileWholeWithTheUmasksMode) {
    const std::string path = dir + "/r.html";
    // The temporary stream is closed at the end of this statement, so the old content is in the
    // file before it is replaced.
    std::ofstream(path) << "old";
    // The mask belongs to the whole process, so it is put back before the checks that can leave
    // the test early; the two calls in between use EXPECT, which does not return.
    const mode_t old_mask = umask(027);
    EXPECT_EQ(sim::check_report_path(path), "");
    EXPECT_EQ(sim::write_report(path, "new page"), "");
    umask(old_mask);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), "new page");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The usual 0666 without the bits of mask 027 is 0640. A file keeping the 0600 that mkstemp
    // gives would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_THAT(names(), ElementsAre("r.html")) << "no temporary file left";
}

TEST_F(ReportFile, AFailureIsOneLineAndLeavesNothing) {
    const std::string missing = dir + "/no/such/dir/r.html";
    // Both calls return the same text for the same cause, so a bad path found early reads like one
    // found when writing. The message has no newline; an empty string means success.
    EXPECT_EQ(sim::check_report_path(missing), "cannot write report " + missing + ": No such file or directory");
    EXPECT_EQ(sim::write_report(missing, "page"), "cannot write report " + missing + ": No such file or directory");
    // A target that exists but is a directory: the path's parent is writable, so a temporary file
    // could be created before the failure shows.
    std::filesystem::create_directory(dir + "/sub");
    EXPECT_THAT(sim::check_report_path(dir + "/sub"), HasSubstr("Is a directory"));
    EXPECT_THAT(sim::write_report(dir + "/sub", "page"), HasSubstr("Is a directory"));
    // Together with the next line, this looks for leftovers both beside the target and inside it.
    EXPECT_THAT(names(), ElementsAre("sub"));
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/sub"));
}

}  // namespace
