// The registration of `revozavoz run` from its start, driven by sd_notify
// messages and the main process's end, with the library calls recorded
// instead of made: every path through the state machine, without a device or
// a process.
#include "registration_state.hpp"
#include "notify_message.hpp"
#include "run_log.hpp"
#include "watchdog_port.hpp"

#include "revozavoz.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace revozavoz::cli;
using strings = std::vector<std::string>;

// The port never looks at the handle it is given, so the value only has to differ from the
// negative error codes and from the -1 of an announcement.
constexpr std::int32_t handle = 7;

// Notes each call as text and lets failing_ alone decide the results. It does not track whether a
// client is registered, so a release without a register would be recorded and succeed; the
// expected lists have to catch such an order.
class recording_port final : public watchdog_port {
public:
    explicit recording_port(std::set<std::string> failing) : failing_(std::move(failing)) {}
    // Success gives the handle and not WATCHDOG_OK, since the later calls are made with it.
    std::int32_t register_client(const std::string &name) override {
        return made("register " + name, "register") ? handle : WATCHDOG_ERR_OPEN;
    }
    std::int32_t set_timeout(std::int32_t, std::int32_t units) override {
        return result_of("timeout " + std::to_string(units), "timeout");
    }
    std::int32_t trigger(std::int32_t) override { return result_of("trigger", "trigger"); }
    std::int32_t release(std::int32_t) override { return result_of("release", "release"); }
    std::int32_t announce(const std::string &name, std::int32_t units) override {
        return result_of("announce " + name + " " + std::to_string(units), "announce");
    }
    // Has no result, so "close" in a case's failing set would change nothing.
    void close_unreleased(std::int32_t) override { calls.emplace_back("close"); }

    strings calls;

private:
    // Notes the call before deciding, so that failing calls show in the list, too. call carries
    // the arguments and word only the operation: "timeout 5" is recorded, "timeout" is looked up.
    bool made(std::string call, const std::string &word) {
        calls.push_back(std::move(call));
        return !failing_.contains(word);
    }
    std::int32_t result_of(std::string call, const std::string &word) {
        return made(std::move(call), word) ? WATCHDOG_OK : WATCHDOG_ERR_MISC;
    }
    // Does not change during a run: a listed operation fails every time, as both triggers do in
    // a_failed_trigger_keeps_the_registration.
    const std::set<std::string> failing_;
};

// A step: a datagram's text, or what else the bridge tells the registration.
constexpr const char *main_exits_cleanly = "<main ends cleanly>";
// Not an assignment: the test compares a step with it before parsing the step as a datagram.
constexpr const char *main_fails = "<main fails>";

struct registration_case {
    const char *name;
    bool registered_at_start = false;  // Type=simple; otherwise announced until READY=1
    // In seconds, as the test uses the default unit. Without a value, no timeout call follows the
    // registration unless WATCHDOG_USEC asks for one.
    std::optional<std::int32_t> timeout = std::nullopt;
    std::set<std::string> failing = {};  // the library calls that fail
    strings steps = {};
    strings calls = {};  // from the start through the end of the run
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the
// parameter as raw bytes.
void PrintTo(const registration_case &c, std::ostream *out) { *out << c.name; }

class Registration : public testing::TestWithParam<registration_case> {};

// Runs a case in three stages: the start, the steps, and end(). Only the list of calls is
// compared, so a case proves which library calls are made and in what order, not what is logged.
TEST_P(Registration, MakesTheLibraryCallsAServiceManagerWould) {
    const registration_case &c = GetParam();
    constexpr std::int64_t now_ms = 1'000;
    // 1'000 + 90'000 = 91'000. An extension of 1 s would end at 2'000, before that limit, and
    // announces nothing; 120 s ends at 121'000 and moves the limit; 100 s then ends at 101'000,
    // too early again.
    constexpr std::int64_t start_limit_at_ms = now_ms + 90'000;  // announced for 90 s
    recording_port port(c.failing);
    run_log log("svc", true);
    const registration_settings settings{.name = "svc", .timeout = c.timeout, .unit = {}};
    // A case not registered at the start is announced for the same 90 s as in start_limit_at_ms;
    // the others register and set their timeout here at once. An empty result means that the
    // program must not be run.
    const std::optional<std::int32_t> started = begin_registration(port, settings, !c.registered_at_start, 90);
    // The case's steps are left undone: READY=1 after a failed announcement must not lead to a
    // register. The calls made so far, clean-up included, are the whole expected list.
    if (!started) {
        EXPECT_EQ(port.calls, c.calls);
        return;
    }
    registration_state registration(settings, port, log, *started, start_limit_at_ms);
    for (const std::string &step : c.steps) {
        if (step == main_exits_cleanly) {
            // An orderly stop and the end() after it must together make a single release.
            registration.begin_stop("the end of the main process");
        } else if (step == main_fails) {
            // No release: the descriptor closes with the registration still standing, which the
            // driver takes for a failure. While the watchdog is off there is nothing to close.
            registration.close_if_watching();
        } else {
            for (const notify_action &action : parse_notification(step)) {
                // obey answers true for what it has settled itself; a failure or a stop goes back
                // to the registration through a call of its own.
                if (registration.obey(action, now_ms)) continue;
                // What the bridge passes on of its own share.
                if (action.what == notify_action::kind::fail_now) registration.fail_now();
                if (action.what == notify_action::kind::stopping) registration.begin_stop("STOPPING=1");
            }
        }
    }
    // Part of each case: what is still registered is released here, which is why some lists end in
    // release without an ending step. After a close or a release it adds nothing.
    registration.end();
    EXPECT_EQ(port.calls, c.calls);
}

// A failed release is followed by a close, at the start as well as later, so that no descriptor
// stays open; a failed trigger is not. WATCHDOG_USEC=0 before READY=1 still registers and then
// releases. After WATCHDOG=trigger or STOPPING=1 neither a heartbeat nor a new timeout has an
// effect, whereas after WATCHDOG_USEC=0 a new timeout registers again. A WATCHDOG_USEC before
// READY=1 replaces the option: 3000000 gives timeout 3 and not 5.
INSTANTIATE_TEST_SUITE_P(
    States, Registration,
    testing::Values(
        registration_case{.name = "simple_triggers_then_releases_at_a_clean_end",
                          .registered_at_start = true,
                          .steps = {"WATCHDOG=1", "WATCHDOG=1", main_exits_cleanly},
                          .calls = {"register svc", "trigger", "trigger", "release"}},
        registration_case{.name = "simple_sets_the_timeout_at_once",
                          .registered_at_start = true,
                          .timeout = 5,
                          .steps = {"WATCHDOG=1"},
                          .calls = {"register svc", "timeout 5", "trigger", "release"}},
        registration_case{.name = "simple_whose_timeout_fails_releases_and_runs_nothing",
                          .registered_at_start = true,
                          .timeout = 5,
                          .failing = {"timeout"},
                          .steps = {"WATCHDOG=1"},
                          .calls = {"register svc", "timeout 5", "release"}},
        registration_case{.name = "simple_whose_timeout_and_release_fail_closes",
                          .registered_at_start = true,
                          .timeout = 5,
                          .failing = {"timeout", "release"},
                          .calls = {"register svc", "timeout 5", "release", "close"}},
        registration_case{.name = "simple_whose_register_fails_runs_nothing",
                          .registered_at_start = true,
                          .failing = {"register"},
                          .steps = {"WATCHDOG=1"},
                          .calls = {"register svc"}},
        registration_case{.name = "notify_whose_announcement_fails_runs_nothing",
                          .failing = {"announce"},
                          .steps = {"READY=1"},
                          .calls = {"announce svc 90"}},
        registration_case{.name = "notify_registers_at_ready_with_the_timeout_asked_for",
                          .timeout = 5,
                          .steps = {"WATCHDOG=1", "READY=1", "WATCHDOG=1", main_exits_cleanly},
                          .calls = {"announce svc 90", "register svc", "timeout 5", "trigger", "release"}},
        registration_case{.name = "watchdog_usec_before_ready_wins_over_the_option",
                          .timeout = 5,
                          .steps = {"WATCHDOG_USEC=3000000", "READY=1"},
                          .calls = {"announce svc 90", "register svc", "timeout 3", "release"}},
        registration_case{
            .name = "watchdog_off_before_ready_releases_at_ready_until_a_new_timeout",
            .steps = {"WATCHDOG_USEC=0", "READY=1", "WATCHDOG=1", "WATCHDOG_USEC=2000000", "WATCHDOG=1"},
            .calls = {"announce svc 90", "register svc", "release", "register svc", "timeout 2", "trigger", "release"}},
        registration_case{.name = "watchdog_off_while_on_releases",
                          .registered_at_start = true,
                          .steps = {"WATCHDOG_USEC=18446744073709551615", "WATCHDOG=1", main_exits_cleanly},
                          .calls = {"register svc", "release"}},
        registration_case{.name = "a_failed_release_closes_the_descriptor",
                          .registered_at_start = true,
                          .failing = {"release"},
                          .steps = {"WATCHDOG_USEC=0"},
                          .calls = {"register svc", "release", "close"}},
        registration_case{.name = "watchdog_trigger_closes_without_release",
                          .registered_at_start = true,
                          .steps = {"WATCHDOG=trigger", "WATCHDOG=1", "WATCHDOG_USEC=2000000", main_fails},
                          .calls = {"register svc", "close"}},
        registration_case{.name = "watchdog_trigger_before_ready_registers_to_fail",
                          .steps = {"WATCHDOG=trigger", "READY=1"},
                          .calls = {"announce svc 90", "register svc", "close"}},
        registration_case{.name = "a_failing_main_process_closes_without_release",
                          .steps = {"READY=1", "WATCHDOG=1", main_fails},
                          .calls = {"announce svc 90", "register svc", "trigger", "close"}},
        registration_case{.name = "a_failing_main_process_while_off_closes_nothing",
                          .registered_at_start = true,
                          .steps = {"WATCHDOG_USEC=0", main_fails},
                          .calls = {"register svc", "release"}},
        registration_case{.name = "stopping_releases_and_later_heartbeats_count_for_nothing",
                          .registered_at_start = true,
                          .steps = {"STOPPING=1", "WATCHDOG=1", "WATCHDOG_USEC=2000000", main_exits_cleanly},
                          .calls = {"register svc", "release"}},
        registration_case{.name = "a_stop_before_ready_registers_and_releases",
                          .steps = {"STOPPING=1", "READY=1"},
                          .calls = {"announce svc 90", "register svc", "release"}},
        registration_case{.name = "an_extension_of_the_start_up_only_moves_its_limit_out",
                          .steps = {"EXTEND_TIMEOUT_USEC=1000000", "EXTEND_TIMEOUT_USEC=120000000",
                                    "EXTEND_TIMEOUT_USEC=100000000", "READY=1", "EXTEND_TIMEOUT_USEC=200000000"},
                          .calls = {"announce svc 90", "announce svc 120", "register svc", "release"}},
        registration_case{.name = "a_failed_register_at_ready_leaves_nothing_to_release",
                          .failing = {"register"},
                          .steps = {"READY=1", "WATCHDOG=1", main_exits_cleanly},
                          .calls = {"announce svc 90", "register svc"}},
        registration_case{.name = "a_failed_trigger_keeps_the_registration",
                          .registered_at_start = true,
                          .failing = {"trigger"},
                          .steps = {"WATCHDOG=1", "WATCHDOG=1"},
                          .calls = {"register svc", "trigger", "trigger", "release"}}),
    [](const testing::TestParamInfo<registration_case> &info) { return std::string(info.param.name); });

// Nothing ran under the announcement: the driver still sees it end properly.
TEST(Registration, AnAnnouncementNothingRanUnderIsRegisteredAndReleased) {
    recording_port port({});
    run_log log("svc", false);
    const registration_settings settings{.name = "svc", .timeout = {}, .unit = {}};
    const std::optional<std::int32_t> started = begin_registration(port, settings, true, 90);
    // -1 is a success without a handle: announced, but nothing registered yet.
    ASSERT_EQ(started, -1);
    registration_state registration(settings, port, log, *started, 0);
    // Both the register and the release come from this call, as no READY=1 was given.
    registration.end_unstarted();
    EXPECT_EQ(port.calls, (strings{"announce svc 90", "register svc", "release"}));
}

}  // namespace
