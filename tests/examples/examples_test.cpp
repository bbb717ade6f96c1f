// The daemons users copy: the README's (one copy a case, since each keeps its
// stop flag for good) and examples/watched_daemon.c.
#include "emulator/session.hpp"
#include "emulator/testing.hpp"

#include <chrono>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

extern "C" int readme_daemon_for_sigterm(void);
extern "C" int readme_daemon_for_eof(void);
extern "C" int watched_daemon_main(int argc, char **argv);

namespace emu = revozavoz::emulator;
using testing::ElementsAre;

namespace {

// Tries up to 5000 times, a millisecond apart, so it gives up after roughly five seconds. The
// final comparison looks at the records afresh, so a record that arrives during the last sleep
// still counts.
bool wait_for_records(const emu::driver_end &driver, std::size_t count) {
    for (int i = 0; i < 5000 && driver.records().size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return driver.records().size() >= count;
}

// Runs daemon until it waits on the device, then ends the connection from the
// driver's side: the daemon must exit 1 having closed, and sent nothing more
// than its registration and timeout.
int run_watched_daemon(std::vector<std::string> words) {
    // argv points into the strings of words, which is taken by value so that they are writable and
    // outlive the call.
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    // Terminates the array as main expects, but is not counted: argc comes from words, so three
    // words give argc 3 and four pointers.
    argv.push_back(nullptr);
    return watched_daemon_main(static_cast<int>(words.size()), argv.data());
}

// Takes the daemon as a callable so that the README's copy and the example share the same checks.
// It returns void, as ASSERT_TRUE requires; a fatal failure leaves this function but not the test
// that called it.
template <class Daemon>
void expect_it_gives_up_at_end_of_file(Daemon daemon, const std::string &name, const std::string &timeout) {
    emu::session session;
    auto running = session.start(std::move(daemon));
    // Reaching ppoll means the daemon has finished its setup and is waiting. Closing earlier could
    // cut off the registration or the timeout.
    ASSERT_TRUE(session.wait_for_call("ppoll"));
    const auto driver = session.driver(1);
    driver.close();
    // get() waits for the daemon to return, so the records checked next are final. ElementsAre
    // matches the whole list, so an extra "release" would fail.
    EXPECT_EQ(running.get().value, 1);
    EXPECT_THAT(driver.records(), ElementsAre("register " + name, "timeout " + timeout));
    EXPECT_TRUE(driver.client_closed());
}

TEST(ReadmeDaemon, TriggersOnAnEventThenReleasesAndExitsZeroOnSigterm) {
    REVOZAVOZ_REQUIRE_EMULATOR();
    emu::session session;
    auto daemon = session.start([] { return readme_daemon_for_sigterm(); });
    ASSERT_TRUE(session.wait_for_call("ppoll"));
    const auto driver = session.driver(1);
    ASSERT_TRUE(driver.send_event());
    // The third record is the trigger, after "register telemetry" and "timeout 10". Signalling
    // only once it is there keeps a daemon that stops early from skipping the trigger.
    ASSERT_TRUE(wait_for_records(driver, 3)) << "no trigger after the event";
    session.signal_target(SIGTERM);
    const auto result = daemon.get();
    EXPECT_EQ(result.value, 0);
    EXPECT_THAT(driver.records(), ElementsAre("register telemetry", "timeout 10", "trigger", "release"));
    EXPECT_TRUE(driver.client_closed());
}

TEST(ReadmeDaemon, EndOfFileClosesWithoutReleaseAndExitsOne) {
    REVOZAVOZ_REQUIRE_EMULATOR();
    expect_it_gives_up_at_end_of_file([] { return readme_daemon_for_eof(); }, "telemetry", "10");
}

TEST(WatchedDaemon, EndOfFileClosesWithoutReleaseAndExitsOneInEitherMode) {
    REVOZAVOZ_REQUIRE_EMULATOR();
    // "0" stands for leaving --poll out altogether, not for passing a zero; "20" adds the option.
    // Each turn gets a session of its own inside the helper.
    for (const char *poll_every : {"0", "20"}) {
        SCOPED_TRACE(poll_every);
        expect_it_gives_up_at_end_of_file(
            [poll_every] {
                std::vector<std::string> words{"watched_daemon", "--name", "copied", "--timeout", "5"};
                if (std::string(poll_every) != "0") words.insert(words.end(), {"--poll", poll_every});
                return run_watched_daemon(std::move(words));
            },
            "copied", "5");
    }
}

// Help goes to stdout with status 0, a usage error to stderr with 2, each
// under the name the daemon was run by; neither reaches the device.
TEST(WatchedDaemon, HelpGoesToStdoutAndUsageErrorsToStderrUnderItsOwnName) {
    struct usage_case {
        std::vector<std::string> words;
        int status;
        std::string out, err;  // the first line of each
    };
    // The expected texts carry only the last component of this path, while a name without a slash
    // is expected unchanged.
    const std::string installed = "/usr/bin/revozavoz-example-daemon";
    const std::string usage = " [--name NAME] [--timeout N] [--poll MS] [--stall-after SECONDS]";
    const std::vector<usage_case> cases{
        {{installed, "--help"}, 0, "usage: revozavoz-example-daemon" + usage, ""},
        {{"watched_daemon", "--timeout", "5", "-h"}, 0, "usage: watched_daemon" + usage, ""},
        {{installed, "--timeout", "0"}, 2, "", "revozavoz-example-daemon: --timeout: needs a positive number"},
        {{installed, "--poll", "x"}, 2, "", "revozavoz-example-daemon: --poll: needs a positive number"},
        {{installed, "--name"}, 2, "", "revozavoz-example-daemon: --name: needs a value"},
        {{installed, "--verbose"}, 2, "", "revozavoz-example-daemon: --verbose: unknown option"},
    };
    // Without a newline find returns npos and substr yields the whole text, so empty output
    // compares equal to the empty string expected for the unused stream.
    const auto first_line = [](const std::string &text) { return text.substr(0, text.find('\n')); };
    for (const auto &c : cases) {
        // The last word is the one that tells the cases apart in a failure message, such as
        // "--help" or "x".
        SCOPED_TRACE(c.words.back());
        // Both streams are captured around the daemon alone and collected before the first EXPECT,
        // so GoogleTest's own failure output does not end up in the compared text.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = run_watched_daemon(c.words);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(first_line(out), c.out);
        EXPECT_EQ(first_line(err), c.err);
        if (c.status == 2) {
            // The leading newline requires the usage to begin a line of its own after the error.
            // The name can be fixed because each case with status 2 runs under the installed path.
            EXPECT_THAT(err, testing::HasSubstr("\nusage: revozavoz-example-daemon" + usage));
        }
    }
}

}  // namespace
