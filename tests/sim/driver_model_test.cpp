// The driver model under a test clock: countdowns, pings, expiries, phases,
// announcements and the open and write faults.
#include "driver_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace sim = revozavoz::sim;

namespace {

using ms = std::chrono::milliseconds;
using sim::event_kind;
using sim::expiry_cause;
using testing::ElementsAre;

// Runs the model on invented times counted from t0, so nothing sleeps and deadlines can be checked
// to the millisecond. The model reports through a callback that appends to events, and the tests
// read that list back.
class Model : public testing::Test {
protected:
    // One unit is set to 1 ms, so "timeout 100" means 100 ms and lines up with at(100). A second
    // call replaces the model but keeps the events gathered so far.
    void start(sim::model_config config = {}) {
        config.unit = ms(1);
        model.emplace(config, [this](const sim::event &e) { events.push_back(e); });
    }
    // The parameter hides the alias ms here, which is why the duration type is spelled out.
    sim::time_point at(int ms) const { return t0 + std::chrono::milliseconds(ms); }
    // Goes through admission first, as an open must be accepted before the connection exists. A
    // failed ASSERT leaves this helper but not the test that called it.
    void open(sim::connection_id id, int ms = 0, pid_t pid = 100) {
        ASSERT_EQ(model->admit(pid, at(ms)), 0);
        model->open(id, pid, at(ms));
    }
    // Passes the record and its full length separately; the two differ when a write is longer than
    // the bytes handed over. Returns 0 or an errno value.
    int write(sim::connection_id id, std::string_view record, int ms, pid_t pid = 100) {
        return model->write(id, pid, sim::as_bytes(record), record.size(), at(ms));
    }
    std::vector<event_kind> kinds() const {
        std::vector<event_kind> k;
        std::transform(events.begin(), events.end(), std::back_inserter(k), [](const sim::event &e) { return e.kind; });
        return k;
    }
    // Needs at least one event, since back() on an empty vector is undefined.
    const sim::event &last() const { return events.back(); }

    sim::time_point t0 = sim::clock::now();
    std::optional<sim::driver_model> model;
    std::vector<sim::event> events;
};

// The trigger at 30 moves the expiry from 100 to 130 and the ping to 80. advance returns the
// connections that are owed an event byte, while expiries show up as events.
TEST_F(Model, PingsOncePerCountdownAndExpiresOneTimeoutAfterTheLastTrigger) {
    start();
    open(1);
    EXPECT_EQ(write(1, "register worker", 0), 0);
    EXPECT_EQ(write(1, "timeout 100", 0), 0);
    EXPECT_EQ(write(1, "trigger", 30), 0);
    EXPECT_EQ(model->next_deadline(), at(80));  // half the timeout after the trigger
    EXPECT_THAT(model->advance(at(79)), ElementsAre());
    EXPECT_THAT(model->advance(at(80)), ElementsAre(1u));
    EXPECT_THAT(model->advance(at(81)), ElementsAre());  // once per countdown
    EXPECT_EQ(model->next_deadline(), at(130));
    // The expiry due at 130 is judged at 200: it is 70 late, and 170 have passed since the trigger
    // at 30.
    model->advance(at(200));  // noticed late

    ASSERT_EQ(last().kind, event_kind::expired);
    EXPECT_EQ(*last().name, "worker");
    EXPECT_EQ(last().expired->cause, expiry_cause::countdown);
    EXPECT_EQ(last().expired->late, ms(70));
    EXPECT_EQ(last().expired->since_trigger, ms(170));
    EXPECT_EQ(last().expired->triggers, 1u);
    // An expiry ends the countdown, so nothing is due until something starts a new one.
    EXPECT_EQ(model->next_deadline(), std::nullopt);
    EXPECT_TRUE(model->any_expired());
}

// A single late advance works through the deadlines by due time, not by connection: ping of 2 at
// 30, ping of 1 and expiry of 2 at 50, expiry of 1 at 100. In the tie at 50 the ping goes first.
TEST_F(Model, ReportsEverythingThatFellDueInOrderWhenAdvancedLate) {
    start();
    open(1);
    open(2);
    write(1, "timeout 100", 0);  // ping 50, expiry 100
    write(2, "timeout 40", 10);  // ping 30, expiry 50
    EXPECT_THAT(model->advance(at(500)), ElementsAre(2u, 1u));
    const auto all = kinds();
    // The last four events skip the opens and timeouts that came before the advance.
    EXPECT_THAT(std::vector(all.end() - 4, all.end()),
                ElementsAre(event_kind::ping, event_kind::ping, event_kind::expired, event_kind::expired));
    EXPECT_EQ(model->counts().expiries, 2u);
}

// The trigger at 90 comes after the ping of the first countdown, so it owes another at 140 and
// moves the expiry from 100 to 190. One millisecond earlier, at 189, nothing has expired.
TEST_F(Model, ATriggerRestartsTheCountdownAndOwesANewPing) {
    start();
    open(1);
    write(1, "timeout 100", 0);
    EXPECT_THAT(model->advance(at(60)), ElementsAre(1u));
    write(1, "trigger", 90);
    EXPECT_THAT(model->advance(at(189)), ElementsAre(1u));  // ping at 140
    EXPECT_FALSE(model->any_expired());
    model->advance(at(190));
    EXPECT_TRUE(model->any_expired());
}

// With no ping to send, the next deadline is the expiry itself instead of half the timeout, and
// advance returns no connection although the client expires.
TEST_F(Model, PingZeroSendsNothing) {
    sim::model_config config;
    config.ping_fraction = 0;
    start(config);
    open(1);
    write(1, "timeout 100", 0);
    EXPECT_EQ(model->next_deadline(), at(100));
    EXPECT_THAT(model->advance(at(100)), ElementsAre());
    EXPECT_EQ(last().kind, event_kind::expired);
}

// The commands are all written at 0 on one connection, which is closed at 60.
struct close_case {
    const char *name;
    std::vector<std::string> commands;
    bool allow_close;
    // The total after the close, including an expiry that came from the countdown before it.
    std::uint64_t expiries;
};
// GoogleTest finds this by argument-dependent lookup and shows the case name in messages instead
// of the raw bytes of the struct.
void PrintTo(const close_case &c, std::ostream *out) { *out << c.name; }

class Close : public Model, public testing::WithParamInterface<close_case> {};

// Advancing to 50 lets a timeout of 10 expire before the close, which must then not count a second
// time. A timeout of 100 is still running, so an expiry in those rows can only come from the
// close.
TEST_P(Close, CountsAsAnExpiryOnlyForALiveClient) {
    sim::model_config config;
    config.allow_close = GetParam().allow_close;
    start(config);
    open(1);
    for (const auto &c : GetParam().commands) ASSERT_EQ(write(1, c, 0), 0) << c;
    model->advance(at(50));
    model->close(1, at(60));
    EXPECT_EQ(model->counts().expiries, GetParam().expiries);
    EXPECT_EQ(model->open_connections(), 0u);
}

// In "registered_only" no countdown ever ran, yet the close still counts: being registered is
// enough. The one-shot rows never register, so closing them is harmless, and the announcement's
// own limit of 500 lies beyond the close at 60.
INSTANTIATE_TEST_SUITE_P(Cases, Close,
                         testing::Values(close_case{"released", {"register a", "timeout 100", "release"}, false, 0},
                                         close_case{"not_released", {"register a", "timeout 100"}, false, 1},
                                         close_case{"registered_only", {"register a"}, false, 1},
                                         close_case{"allowed", {"register a", "timeout 100"}, true, 0},
                                         close_case{"already_expired", {"register a", "timeout 10"}, false, 1},
                                         close_case{"one_shot", {"init-start 0"}, false, 0},
                                         close_case{"announcement", {"start b", "timeout 500"}, false, 0}),
                         [](const auto &info) { return info.param.name; });

// No timeout was set, so the expiry comes from the close alone, and it follows the close event
// rather than replacing it. The time since the trigger is 25 - 5 = 20.
TEST_F(Model, ACloseWithoutReleaseIsReportedThenExpires) {
    start();
    open(1);
    write(1, "register a", 0);
    write(1, "trigger", 5);
    model->close(1, at(25));
    EXPECT_THAT(kinds(), ElementsAre(event_kind::open, event_kind::register_, event_kind::trigger, event_kind::close,
                                     event_kind::expired));
    EXPECT_FALSE(events[3].released);
    EXPECT_EQ(last().expired->cause, expiry_cause::close);
    EXPECT_EQ(last().expired->since_trigger, ms(20));
}

// Covers a malformed record, an oversized one and a command after release. The value of an invalid
// event is the length of the write, so the trailing newline makes it 8.
TEST_F(Model, BadWritesFailWithEinvalAndChangeNothing) {
    start();
    open(1);
    write(1, "timeout 100", 0);
    EXPECT_EQ(write(1, "trigger\n", 10), EINVAL);
    EXPECT_EQ(last().kind, event_kind::invalid);
    EXPECT_EQ(last().bytes, "trigger\n");
    EXPECT_EQ(*last().value, 8);
    // The model gets the first 4096 bytes but is told the full length of 5000. The event reports
    // that full length, while the bytes it keeps are cut to shown_bytes.
    const std::string huge(5000, 't');
    EXPECT_EQ(model->write(1, 100, sim::as_bytes(huge).first(4096), huge.size(), at(10)), EINVAL);
    EXPECT_EQ(last().bytes.size(), sim::shown_bytes);
    EXPECT_EQ(*last().value, 5000);
    // The release ends the countdown as well: the refused trigger that follows must not start it
    // again, so no deadline remains.
    write(1, "release", 20);
    EXPECT_EQ(write(1, "trigger", 30), EINVAL);
    EXPECT_EQ(last().reason, "after release");
    EXPECT_EQ(model->counts().triggers, 0u);
    EXPECT_EQ(model->next_deadline(), std::nullopt);
}

// The failed trigger is still reported, with its error, but it neither counts nor restarts the
// countdown: the client expires at 100, where a trigger that took effect at 50 would have moved
// that to 150.
TEST_F(Model, AFailedCommandHasNoEffect) {
    sim::model_config config;
    // Faults are looked up by command, so the timeout written before the trigger succeeds.
    config.write_faults["trigger"] = EIO;
    start(config);
    open(1);
    write(1, "timeout 100", 0);
    EXPECT_EQ(write(1, "trigger", 50), EIO);
    EXPECT_EQ(last().kind, event_kind::trigger);
    EXPECT_EQ(last().error, EIO);
    EXPECT_EQ(write(1, "trigger x", 50), EINVAL);  // malformed stays malformed
    EXPECT_EQ(model->next_deadline(), at(50));     // the ping, from the first countdown
    model->advance(at(100));
    EXPECT_TRUE(model->any_expired());
    EXPECT_EQ(model->counts().triggers, 0u);
}

// An exclusive device refuses a second open while the first is held and accepts one after the
// close. A configured error is returned on each attempt, not just the first.
TEST_F(Model, OpensAreRefusedWhenExclusiveOrConfigured) {
    sim::model_config config;
    config.exclusive = true;
    start(config);
    open(1);
    EXPECT_EQ(model->admit(101, at(1)), EBUSY);
    EXPECT_EQ(last().kind, event_kind::refused);
    EXPECT_EQ(last().error, EBUSY);
    model->close(1, at(2));
    EXPECT_EQ(model->admit(101, at(3)), 0);

    config.exclusive = false;
    // Exclusive use is switched off and the model rebuilt, so the configured error is the one
    // reason left to refuse.
    config.refuse_open = EACCES;
    start(config);
    EXPECT_EQ(model->admit(100, at(0)), EACCES);
    EXPECT_EQ(model->admit(100, at(0)), EACCES);
}

// The phase belongs to the device, not to a connection: it outlives the close of connection 1, and
// init-done on connection 2 ends it at 40, before its limit of 50.
TEST_F(Model, AnInitPhaseMustBeDoneInTime) {
    start();
    open(1);
    write(1, "init-start 50", 0);
    model->close(1, at(1));
    open(2, 10);
    write(2, "init-done", 40);
    model->advance(at(100));
    EXPECT_FALSE(model->any_expired());

    open(3, 100);
    write(3, "init-start 0", 100);  // no limit
    EXPECT_EQ(model->next_deadline(), std::nullopt);
    // The limit counts from this write: 110 + 50 = 160, and advancing to exactly 160 is enough for
    // the expiry.
    write(3, "init-start 50", 110);
    model->advance(at(160));
    ASSERT_EQ(last().kind, event_kind::expired);
    EXPECT_EQ(last().expired->cause, expiry_cause::init);
    EXPECT_EQ(last().expired->timeout, 50);
}

// Each timeout applies to the start before it, so one connection can announce several names. The
// announcements survive its close. Registering "early" at 20 settles that name, which leaves
// "late" to expire at 50, noticed 10 later.
TEST_F(Model, AnAnnouncedClientMustRegisterInTime) {
    start();
    open(1);
    write(1, "start early", 0);
    write(1, "timeout 50", 0);
    write(1, "start late", 0);
    write(1, "timeout 50", 0);
    write(1, "start free", 0);  // no timeout: no deadline
    model->close(1, at(0));
    open(2, 20);
    write(2, "register early", 20);
    EXPECT_EQ(model->next_deadline(), at(50));
    model->advance(at(60));
    ASSERT_EQ(model->counts().expiries, 1u);
    EXPECT_EQ(last().expired->cause, expiry_cause::announcement);
    EXPECT_EQ(*last().name, "late");
    EXPECT_EQ(last().expired->late, ms(10));
    EXPECT_EQ(model->next_deadline(), std::nullopt);
}

// The connection itself registered no name, so the name in the timeout event can only come from
// the announcement.
TEST_F(Model, TheTimeoutAfterStartBelongsToTheAnnouncedName) {
    start();
    open(1);
    write(1, "start helper", 0);
    write(1, "timeout 50", 0);
    ASSERT_EQ(last().kind, event_kind::timeout);
    EXPECT_EQ(*last().name, "helper");
}

// Each step is one connection at its time, closed after its records unless
// it keeps a registration open; deadlines are judged at every step and at
// the end. An expiry is written name/limit@deadline.
struct announcement_step {
    int at;
    std::vector<std::string> records;
    // Keeps the connection open to the end of the case, because closing it without a release would
    // add an expiry of its own.
    bool stays_open = false;
};
struct announcement_case {
    const char *name;
    std::vector<announcement_step> steps;
    // When the last deadlines are judged; an announcement due after it is reported as unfinished
    // instead of expired.
    int end;
    std::vector<std::string> expired;
    std::vector<std::string> unfinished = {};
};
void PrintTo(const announcement_case &c, std::ostream *out) { *out << c.name; }

class Announcement : public Model, public testing::WithParamInterface<announcement_case> {};

// Replays the steps with a fresh connection each, then compares the expiries and the names left
// pending. The replacement is seen in the limit and the deadline: "a/30@40" is the announcement
// made at 10, not the one due at 50.
TEST_P(Announcement, ANewAnnouncementOfAPendingNameReplacesIt) {
    start();
    sim::connection_id id = 0;
    for (const auto &step : GetParam().steps) {
        // Deadlines up to the step are judged before its records are written. In
        // "too_late_to_extend" the first announcement therefore expires at the step at 60, and the
        // second starts afresh and is due at 160.
        model->advance(at(step.at));
        open(++id, step.at);
        for (const auto &r : step.records) ASSERT_EQ(write(id, r, step.at), 0) << r;
        if (!step.stays_open) model->close(id, at(step.at));
    }
    model->advance(at(GetParam().end));
    model->report_unfinished(at(GetParam().end));
    std::vector<std::string> expired, unfinished;
    for (const auto &e : events) {
        // The event carries the time it was noticed, so the lateness is subtracted to get the
        // deadline: noticed at 500 and 460 late gives 40.
        if (e.kind == event_kind::expired)
            expired.push_back(*e.name + "/" + std::to_string(e.expired->timeout) + "@" +
                              std::to_string(std::chrono::duration_cast<ms>(e.at - e.expired->late - t0).count()));
        if (e.kind == event_kind::unfinished) unfinished.push_back(*e.name);
    }
    EXPECT_EQ(expired, GetParam().expired);
    EXPECT_EQ(unfinished, GetParam().unfinished);
}

// "pending_twice_is_unfinished_once" ends at 100, before the replaced deadline of 140, so the name
// is pending rather than expired and is listed once. In "extended_then_registered" the
// registration at 120 comes after the first deadline of 50 but before the new one at 140.
INSTANTIATE_TEST_SUITE_P(
    Cases, Announcement,
    testing::Values(
        announcement_case{"extended_then_registered",
                          {{0, {"start a", "timeout 50"}},
                           {40, {"start a", "timeout 100"}},
                           {120, {"register a", "release"}},
                           {130, {"register a", "release"}}},
                          500,
                          {}},
        announcement_case{
            "shortened", {{0, {"start a", "timeout 50"}}, {10, {"start a", "timeout 30"}}}, 500, {"a/30@40"}},
        announcement_case{"extended_never_registered",
                          {{0, {"start a", "timeout 50"}}, {40, {"start a", "timeout 100"}}},
                          500,
                          {"a/100@140"}},
        announcement_case{"pending_twice_is_unfinished_once",
                          {{0, {"start a", "timeout 50"}}, {40, {"start a", "timeout 100"}}},
                          100,
                          {},
                          {"a"}},
        // Announced again without a timeout: no limit any more.
        announcement_case{"again_without_timeout", {{0, {"start a", "timeout 50"}}, {40, {"start a"}}}, 500, {}},
        announcement_case{"too_late_to_extend",
                          {{0, {"start a", "timeout 50"}}, {60, {"start a", "timeout 100"}}},
                          500,
                          {"a/50@50", "a/100@160"}},
        announcement_case{"other_names_keep_theirs",
                          {{0, {"start a", "timeout 50"}},
                           {10, {"start b", "timeout 100"}},
                           {20, {"start c", "timeout 100"}},
                           {30, {"register c"}, true}},
                          500,
                          {"a/50@50", "b/100@110"}},
        announcement_case{"while_registered_nothing_is_pending",
                          {{0, {"register a"}, true}, {10, {"start a", "timeout 50"}}},
                          500,
                          {}},
        // A registration satisfies one announcement: after its release the
        // name starts up anew.
        announcement_case{
            "after_a_registration_ended",
            {{0, {"start a", "timeout 50"}}, {10, {"register a", "release"}}, {20, {"start a", "timeout 50"}}},
            500,
            {"a/50@70"}}),
    [](const auto &info) { return info.param.name; });

// advance takes two times here: expiries are judged up to the first, event bytes are sent up to
// the second. With 30 and 120 both pings go out, but neither the expiry at 40 nor the one at 100
// is judged.
TEST_F(Model, EventBytesGoAtTheirTimeWhileExpiriesWaitUntilJudged) {
    start();
    open(1);
    open(2);
    write(1, "timeout 100", 0);  // ping 50, expiry 100
    write(2, "timeout 40", 0);   // ping 20, expiry 40
    // Nothing proves yet that no trigger came before 40: bytes only.
    EXPECT_THAT(model->advance(at(30), at(120)), ElementsAre(2u, 1u));
    EXPECT_FALSE(model->any_expired());
    write(2, "trigger", 120);  // came in time, as far as anyone can tell
    // Now expiries up to 120 are judged. The trigger moved client 2 to 160, so the one found is
    // client 1's, due at 100 and 20 late; its trigger count of 0 confirms whose it is.
    model->advance(at(120), at(120));
    ASSERT_EQ(model->counts().expiries, 1u);
    EXPECT_EQ(last().expired->triggers, 0u);
    EXPECT_EQ(last().expired->late, ms(20));
    EXPECT_EQ(model->next_deadline(), at(140));  // client 2's new ping
}

// Each trigger replaces the deadlines of its client, so those of the 100000 superseded countdowns
// must neither be reported as next nor expire.
TEST_F(Model, ManyTriggersLeaveOneDeadlineEach) {
    start();
    open(1);
    open(2);
    write(1, "timeout 1000000", 0);
    write(2, "timeout 30", 0);
    // Integer division spreads the triggers over 0 to 10 ms, with only the last at 10, so time
    // never runs backwards and stays short of client 2's ping at 15.
    for (int i = 1; i <= 100000; ++i) write(1, "trigger", i / 10000);
    // Only the live deadlines count: client 2's ping at 15 and expiry at 30,
    // then client 1's ping half its timeout after its last trigger.
    EXPECT_EQ(model->next_deadline(), at(15));
    model->advance(at(30));
    EXPECT_EQ(model->counts().expiries, 1u);
    EXPECT_EQ(model->next_deadline(), at(500010));
}

// At 300 both limits, 500 and 910, are still ahead. The init phase has waited 300 since its start
// at 0; "found" has registered and is not listed. Reporting also clears the items, so a later
// advance cannot expire them.
TEST_F(Model, WhatIsLeftOpenAtExitIsReported) {
    start();
    open(1);
    write(1, "init-start 500", 0);
    write(1, "start never", 10);
    write(1, "timeout 900", 10);
    write(1, "start found", 10);
    write(1, "timeout 900", 10);
    write(1, "register found", 20);
    model->report_unfinished(at(300));
    std::vector<sim::event> unfinished;
    std::copy_if(events.begin(), events.end(), std::back_inserter(unfinished),
                 [](const sim::event &e) { return e.kind == event_kind::unfinished; });
    ASSERT_EQ(unfinished.size(), 2u);
    EXPECT_EQ(unfinished[0].open_item, expiry_cause::init);
    EXPECT_EQ(unfinished[0].waited, ms(300));
    EXPECT_EQ(unfinished[1].open_item, expiry_cause::announcement);
    EXPECT_EQ(*unfinished[1].name, "never");
    EXPECT_EQ(model->next_deadline(), std::nullopt) << "nothing is left to expire";
}

// Both clients are due at 10, but the first expiry requests the reset and the second is not
// judged. From then on opens get EBUSY, writes get EIO, and closing an unreleased connection adds
// no expiry.
TEST_F(Model, AResetStopsTheDevice) {
    sim::model_config config;
    config.reset_on_expiry = true;
    start(config);
    open(1);
    open(2);
    write(1, "timeout 10", 0);
    write(2, "timeout 10", 0);
    model->advance(at(20));
    EXPECT_TRUE(model->reset_requested());
    EXPECT_EQ(model->counts().expiries, 1u);  // one reset, then nothing more is judged
    EXPECT_TRUE(last().expired->reset);
    EXPECT_EQ(model->admit(100, at(21)), EBUSY);
    EXPECT_EQ(write(2, "trigger", 21), EIO);
    model->close(2, at(22));
    EXPECT_EQ(model->counts().expiries, 1u);
}

// Three connections but two clients, since the init-start one never registers. The single expiry
// is client b's, closed without a release; client a released first.
TEST_F(Model, TotalsCountClientsTriggersAndExpiries) {
    start();
    open(1);
    write(1, "register a", 0);
    write(1, "timeout 1000", 0);
    for (int i = 0; i < 3; ++i) write(1, "trigger", i);
    write(1, "release", 5);
    model->close(1, at(5));
    open(2, 5);
    write(2, "init-start 0", 5);  // a one-shot is no client
    model->close(2, at(5));
    open(3, 6);
    write(3, "register b", 6);
    model->close(3, at(7));
    model->finish(100, 3, std::nullopt, at(8));
    ASSERT_EQ(last().kind, event_kind::exit);
    EXPECT_EQ(last().summary->clients, 2u);
    EXPECT_EQ(last().summary->triggers, 3u);
    EXPECT_EQ(last().summary->expiries, 1u);
    const auto clients = model->clients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_TRUE(clients[0].released);
    EXPECT_EQ(clients[0].triggers, 3u);
    EXPECT_EQ(*clients[1].name, "b");
    EXPECT_EQ(clients[1].expiries, 1u);
}

}  // namespace

namespace {

// Each write is made at its time, after the deadlines up to then were
// judged, as the device does. Margins are listed by their gaps in ms.
struct margin_case {
    const char *name;
    std::vector<std::pair<int, std::string>> writes;
    std::vector<int> gaps;         // of the triggers that had a running countdown
    std::vector<int> near_misses;  // their gaps
    // In milliseconds; empty when no trigger had a running countdown to measure.
    std::optional<int> least_slack;
    // The fraction of the timeout below which the remaining time makes a near miss.
    double warn = 0.2;
};
void PrintTo(const margin_case &c, std::ostream *out) { *out << c.name; }

class Margin : public Model, public testing::WithParamInterface<margin_case> {};

// The gap runs from the start of the countdown to the trigger, and the slack is what remains of
// the timeout. In "steady" the trigger at 190 follows the one at 100: gap 90, slack 10, a near
// miss at 0.2.
TEST_P(Margin, OfEachTriggerIsItsGapSinceTheCountdownBegan) {
    sim::model_config config;
    config.warn_slack = GetParam().warn;
    start(config);
    open(1);
    write(1, "register a", 0);
    // Inside this loop ms is the time of the write and hides the duration alias, which the code
    // after the loop uses again.
    for (const auto &[ms, record] : GetParam().writes) {
        model->advance(at(ms));
        ASSERT_EQ(write(1, record, ms), 0) << record;
    }
    std::vector<int> gaps, near_misses;
    for (const auto &e : events) {
        // Reads the margin without checking it, so it may be called only for events that carry
        // one: triggers are tested for it, and near misses are expected to have it.
        const auto gap = [&] { return static_cast<int>(std::chrono::duration_cast<ms>(e.margin->gap).count()); };
        if (e.kind == event_kind::trigger && e.margin) gaps.push_back(gap());
        if (e.kind == event_kind::near_miss) {
            EXPECT_EQ(*e.name, "a");
            near_misses.push_back(gap());
        }
    }
    EXPECT_EQ(gaps, GetParam().gaps);
    EXPECT_EQ(near_misses, GetParam().near_misses);
    const sim::client_record client = model->clients().at(0);
    EXPECT_EQ(client.near_misses, GetParam().near_misses.size());
    EXPECT_EQ(model->counts().near_misses, GetParam().near_misses.size());
    // Fatal, because the block below reads the client's value whenever the case expects one.
    ASSERT_EQ(client.least_slack.has_value(), GetParam().least_slack.has_value());
    if (GetParam().least_slack) {
        EXPECT_EQ(client.least_slack->slack(), ms(*GetParam().least_slack));
        EXPECT_EQ(client.gap_max, ms(*std::max_element(gaps.begin(), gaps.end())));
    }
}

// In "timeout_changed" the last gap is 260 - 90 = 170 of 200, leaving 30, or 0.15 of the timeout.
// In "after_an_expiry" the trigger at 120 finds no countdown and has no margin; the one at 150 has
// a gap of 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, Margin,
    testing::Values(
        margin_case{"steady",
                    {{0, "timeout 100"}, {50, "trigger"}, {100, "trigger"}, {190, "trigger"}},
                    {50, 50, 90},
                    {90},
                    10},
        // 20 of 100 left is no near miss at 0.2; 19 is.
        margin_case{"at_the_warning", {{0, "timeout 100"}, {80, "trigger"}, {161, "trigger"}}, {80, 81}, {81}, 19},
        margin_case{"no_warning", {{0, "timeout 100"}, {99, "trigger"}}, {99}, {}, 1, 0},
        // A new timeout restarts the countdown: the gap counts from it, against the new length.
        margin_case{"timeout_changed",
                    {{0, "timeout 100"}, {50, "trigger"}, {90, "timeout 200"}, {260, "trigger"}},
                    {50, 170},
                    {170},
                    30},
        // The closest is by fraction: 300 of 1000 left is closer than 40 of 100.
        margin_case{"closest_of_the_timeout",
                    {{0, "timeout 1000"}, {700, "trigger"}, {700, "timeout 100"}, {760, "trigger"}},
                    {700, 60},
                    {},
                    300},
        // After an expiry the next trigger starts a countdown, but restarts none.
        margin_case{"after_an_expiry", {{0, "timeout 50"}, {120, "trigger"}, {150, "trigger"}}, {30}, {}, 20},
        margin_case{"no_countdown", {{0, "trigger"}, {10, "trigger"}}, {}, {}, std::nullopt}),
    [](const auto &info) { return info.param.name; });

// The trigger is accepted at 120 although the deadline was 40, because expiries were judged only
// up to 30. Its gap is held at the timeout, so the slack is 0 rather than -80, and it counts as a
// near miss instead of an expiry.
TEST_F(Model, ATriggerServedPastAnUnjudgedDeadlineHasNoSlackLeft) {
    start();
    open(1);
    write(1, "timeout 40", 0);
    model->advance(at(30), at(120));  // nothing proves the trigger came late
    write(1, "trigger", 120);
    ASSERT_EQ(last().kind, event_kind::near_miss);
    EXPECT_EQ(last().margin->gap, ms(40));
    EXPECT_EQ(last().margin->slack(), ms(0));
    EXPECT_FALSE(model->any_expired());
    EXPECT_TRUE(model->came_within(0.01));
}

// A slack of 0.25 is above the warning at 0.1 but below the gate at 0.3, and that alone makes it a
// near miss. The comparison is strict: 25 of 100 left is within 0.3 but not within 0.25.
TEST_F(Model, TheGateFailsBelowItsFractionAndEachSuchTriggerIsANearMiss) {
    sim::model_config config;
    config.warn_slack = 0.1;
    config.fail_slack = 0.3;
    start(config);
    open(1);
    write(1, "timeout 100", 0);
    EXPECT_FALSE(model->came_within(0.3)) << "no trigger yet";
    write(1, "trigger", 75);  // 25 left
    EXPECT_EQ(last().kind, event_kind::near_miss);
    EXPECT_TRUE(model->came_within(0.3));
    EXPECT_FALSE(model->came_within(0.25));
}

}  // namespace
