/*
 * Runs the library's operations once under a numeric tag and checks both what they returned and
 * what the driver received. register_pending comes first and prepares a registration with two
 * events, which run_every_operation later reads through poll and wait. The run itself only fills a
 * plain result and checks nothing, so it can happen where GoogleTest and the heap are off limits.
 * Afterwards records_by_first_command groups the session's traffic by each connection's opening
 * command, and expect_every_operation_worked uses the tag to find the run's own connections in it.
 */
#include "every_operation.hpp"

#include "revozavoz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace revozavoz::test {

namespace {

// Built without allocating: a handler may be running.
void tagged(char (&buffer)[32], const char *word, int tag) {
    buffer[0] = '\0';
    std::size_t at = 0;
    // Stops after 28 characters, which leaves room for two digits and the terminator: at most 31
    // of the 32 bytes are used.
    for (const char *c = word; *c != '\0' && at < sizeof buffer - 4; ++c) buffer[at++] = *c;
    // Two digits whatever the tag: 7 becomes "07" and 33 becomes "33".
    buffer[at++] = static_cast<char>('0' + tag / 10 % 10);
    buffer[at++] = static_cast<char>('0' + tag % 10);
    buffer[at] = '\0';
}

// For the checks after a run, where allocating is fine; it shares the code above so that expected
// and sent names cannot drift apart.
std::string tagged(const char *word, int tag) {
    char buffer[32];
    tagged(buffer, word, tag);
    return buffer;
}

// Differs from tag to tag, so a timeout from another run would show: tag 33 gives 133.
constexpr int32_t timeout_of(int tag) { return 100 + tag; }

}  // namespace

int32_t register_pending(emulator::session &session) {
    const int32_t pending = session.run([] { return watchdog_register("pending"); }).value;
    if (pending < 1) return pending;
    // Connection 1 is this registration only if the session had none before, so call this first.
    // One event serves the poll, the other the wait.
    session.driver(1).send_event('a');
    session.driver(1).send_event('b');
    return pending;
}

void run_every_operation(int tag, int32_t pending, every_result &result) {
    char announced[32];
    char registered[32];
    tagged(announced, "announced-", tag);
    tagged(registered, "registered-", tag);
    result.init_start = watchdog_init_start(tag);
    result.init_done = watchdog_init_done();
    result.announce = watchdog_announce(announced, timeout_of(tag));
    // Not checked here: a failed registration passes its negative value on to the calls below, and
    // the results show it.
    const int32_t handle = watchdog_register(registered);
    result.registered = handle;
    result.get_fd = watchdog_get_fd(handle);
    result.settimeout = watchdog_settimeout(handle, timeout_of(tag));
    result.trigger = watchdog_trigger(handle);
    result.poll_nothing = watchdog_poll(handle);
    result.release = watchdog_release(handle);
    result.poll_event = watchdog_poll(pending);
    result.wait_event = watchdog_wait(pending);
    result.message = watchdog_strerror(WATCHDOG_ERR_MISC);
}

std::multimap<std::string, std::vector<std::string>> records_by_first_command(emulator::session &session) {
    std::multimap<std::string, std::vector<std::string>> by_first;
    for (emulator::connection_id id = 1; id <= session.connections(); ++id) {
        std::vector<std::string> records = session.driver(id).records();
        // Copied before records is moved into the map. A connection that sent nothing is filed
        // under the empty string.
        const std::string first = records.empty() ? std::string() : records.front();
        by_first.emplace(first, std::move(records));
    }
    return by_first;
}

void expect_every_operation_worked(int tag, const every_result &result,
                                   const std::multimap<std::string, std::vector<std::string>> &records) {
    using testing::ElementsAre;
    EXPECT_EQ(result.init_start, WATCHDOG_OK);
    EXPECT_EQ(result.init_done, WATCHDOG_OK);
    EXPECT_EQ(result.announce, WATCHDOG_OK);
    EXPECT_GE(result.registered, 1);
    // A handle is the descriptor plus one, so descriptor 0 would still give a valid handle of 1.
    EXPECT_EQ(result.get_fd, result.registered - 1);
    EXPECT_EQ(result.settimeout, WATCHDOG_OK);
    EXPECT_EQ(result.trigger, WATCHDOG_OK);
    EXPECT_EQ(result.poll_nothing, 0);
    EXPECT_EQ(result.release, WATCHDOG_OK);
    EXPECT_EQ(result.poll_event, 1);
    EXPECT_EQ(result.wait_event, 1);
    EXPECT_STREQ(result.message, "Miscellaneous error during operation on a file descriptor.");

    const auto commands_of = [&](const std::string &first) {
        // A second connection with the same opening command would make the lookup ambiguous, hence
        // exactly one. If there is none, the empty list returned makes the caller's ElementsAre
        // fail without touching end().
        EXPECT_EQ(records.count(first), 1u) << "connections that began with \"" << first << "\"";
        const auto it = records.find(first);
        return it == records.end() ? std::vector<std::string>() : it->second;
    };
    const std::string timeout = "timeout " + std::to_string(timeout_of(tag));
    EXPECT_THAT(commands_of("init-start " + std::to_string(tag)), ElementsAre("init-start " + std::to_string(tag)));
    EXPECT_THAT(commands_of("start " + tagged("announced-", tag)),
                ElementsAre("start " + tagged("announced-", tag), timeout));
    EXPECT_THAT(commands_of("register " + tagged("registered-", tag)),
                ElementsAre("register " + tagged("registered-", tag), timeout, "trigger", "release"));
    // Carries no tag, so runs side by side in one session each add one; only a lower bound can be
    // checked.
    EXPECT_GE(records.count("init-done"), 1u);
}

}  // namespace revozavoz::test
