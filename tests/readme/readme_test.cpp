// The README's daemon, as users copy it, one copy a case (each keeps its
// stop flag for good).
#include "emulator/session.hpp"
#include "emulator/testing.hpp"

#include <chrono>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

extern "C" int readme_daemon_for_sigterm(void);
extern "C" int readme_daemon_for_eof(void);

namespace emu = revozavoz::emulator;
using testing::ElementsAre;

namespace {

// Polls once a millisecond for at most 5000 rounds, about five seconds, and returns early as soon
// as count records are there.
bool wait_for_records(const emu::driver_end &driver, std::size_t count) {
    for (int i = 0; i < 5000 && driver.records().size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return driver.records().size() >= count;
}

TEST(ReadmeDaemon, TriggersOnAnEventThenReleasesAndExitsZeroOnSigterm) {
    REVOZAVOZ_REQUIRE_EMULATOR();
    emu::session session;
    auto daemon = session.start([] { return readme_daemon_for_sigterm(); });
    // Once the daemon waits in ppoll, its registration and timeout are already sent, so the event
    // is what it wakes up for.
    ASSERT_TRUE(session.wait_for_call("ppoll"));
    const auto driver = session.driver(1);
    ASSERT_TRUE(driver.send_event());
    // Registration and timeout are the first two records, the trigger the third. Waiting for it
    // puts SIGTERM after the trigger, which fixes the order checked below.
    ASSERT_TRUE(wait_for_records(driver, 3)) << "no trigger after the event";
    session.signal_target(SIGTERM);
    const auto result = daemon.get();
    EXPECT_EQ(result.value, 0);
    EXPECT_THAT(driver.records(), ElementsAre("register telemetry", "timeout 10", "trigger", "release"));
    EXPECT_TRUE(driver.client_closed());
}

TEST(ReadmeDaemon, EndOfFileClosesWithoutReleaseAndExitsOne) {
    REVOZAVOZ_REQUIRE_EMULATOR();
    emu::session session;
    auto daemon = session.start([] { return readme_daemon_for_eof(); });
    ASSERT_TRUE(session.wait_for_call("ppoll"));
    const auto driver = session.driver(1);
    // Closing the driver's end is what ends the daemon here; no signal is sent.
    driver.close();
    const auto result = daemon.get();
    EXPECT_EQ(result.value, 1);
    // The list must match entirely, so a trigger or release sent after the end of file would fail
    // the test.
    EXPECT_THAT(driver.records(), ElementsAre("register telemetry", "timeout 10"));
    EXPECT_TRUE(driver.client_closed());
}

}  // namespace
