// 64 threads, each with a registration of its own, while one-shot
// notifications run on other threads: every command must arrive, whole and
// on its own connection.
#include "emulator/session.hpp"
#include "emulator/testing.hpp"
#include "revozavoz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace revozavoz::test {
namespace {

namespace emulator = revozavoz::emulator;

constexpr int clients = 64;
constexpr int triggers = 20;
constexpr int notifying_threads = 4;
constexpr int notifications = 25;  // of each kind, per notifying thread

std::string client_name(int i) { return "client-" + std::to_string(i); }

TEST(Stress, SixtyFourRegistrationsAndConcurrentOneShotsLoseNoCommand) {
    REVOZAVOZ_REQUIRE_EMULATOR();
    emulator::session session;
    const auto job = session.run([] {
        // Shared by all the threads below, hence atomic; a wrong result is counted here and the
        // total is judged once, after the job.
        std::atomic<int> failures{0};
        const auto expect_ok = [&](int32_t result, int32_t wanted) {
            if (result != wanted) ++failures;
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            // The index is captured by value because the loop goes on changing it while the thread
            // runs. The references stay valid because the threads are joined before the job
            // returns.
            threads.emplace_back([&, i] {
                const std::string name = client_name(i);
                const int32_t handle = watchdog_register(name.c_str());
                // Without a handle the remaining calls mean nothing, so a failed registration
                // counts once and ends its thread.
                if (handle < 1) {
                    ++failures;
                    return;
                }
                // Timeouts run from 1 to 64, one per client, so a timeout that landed on another
                // connection would show: client-7 must be followed by "timeout 8".
                expect_ok(watchdog_settimeout(handle, i + 1), WATCHDOG_OK);
                expect_ok(watchdog_poll(handle), 0);
                for (int t = 0; t < triggers; ++t) expect_ok(watchdog_trigger(handle), WATCHDOG_OK);
                expect_ok(watchdog_release(handle), WATCHDOG_OK);
            });
        }
        for (int n = 0; n < notifying_threads; ++n) {
            threads.emplace_back([&, n] {
                for (int k = 0; k < notifications; ++k) {
                    // Unique over all the threads: 0 to 24 for the first, up to 3 * 25 + 24 = 99
                    // for the last.
                    const int number = n * notifications + k;
                    expect_ok(watchdog_init_start(number), WATCHDOG_OK);
                    expect_ok(watchdog_init_done(), WATCHDOG_OK);
                    // The timeout cycles through 0, 1 and 2, so both the form with a timeout
                    // record and the form without one occur.
                    expect_ok(watchdog_announce(("announced-" + std::to_string(number)).c_str(), number % 3),
                              WATCHDOG_OK);
                }
            });
        }
        for (auto &thread : threads) thread.join();
        return failures.load();
    });
    EXPECT_EQ(job.value, 0) << "operations that did not succeed";
    EXPECT_EQ(job.descriptors_after, job.descriptors_before);

    constexpr int one_shots = notifying_threads * notifications;
    // One connection per registration and one per one-shot call: 64 + 3 * 100 = 364. It is fatal
    // because the loop below takes its range from this count.
    ASSERT_EQ(session.connections(), std::size_t{clients + 3 * one_shots});
    std::vector<int> clients_seen(clients, 0);
    std::vector<int> starts_seen(one_shots, 0);
    std::vector<int> announcements_seen(one_shots, 0);
    int done_seen = 0;
    for (emulator::connection_id id = 1; id <= session.connections(); ++id) {
        auto driver = session.driver(id);
        EXPECT_TRUE(driver.client_closed()) << "connection " << id;
        const auto commands = driver.records();
        // Fatal, because front() needs at least one record.
        ASSERT_FALSE(commands.empty()) << "connection " << id;
        const std::string &first = commands.front();
        // The first record tells what kind of connection this is. sscanf returns 1 only if the
        // literal prefix matched and a number followed, and that number then indexes the tallies,
        // so its range is asserted first.
        int i = -1;
        if (std::sscanf(first.c_str(), "register client-%d", &i) == 1) {
            ASSERT_TRUE(i >= 0 && i < clients) << first;
            // 23 records in order: register, timeout, 20 triggers, release. The poll made by the
            // client leaves no record.
            std::vector<std::string> expected{first, "timeout " + std::to_string(i + 1)};
            expected.insert(expected.end(), triggers, "trigger");
            expected.emplace_back("release");
            EXPECT_EQ(commands, expected) << first;
            ++clients_seen[i];
        } else if (std::sscanf(first.c_str(), "init-start %d", &i) == 1) {
            ASSERT_TRUE(i >= 0 && i < one_shots) << first;
            EXPECT_THAT(commands, testing::ElementsAre(first));
            ++starts_seen[i];
        } else if (std::sscanf(first.c_str(), "start announced-%d", &i) == 1) {
            ASSERT_TRUE(i >= 0 && i < one_shots) << first;
            if (i % 3 == 0)
                EXPECT_THAT(commands, testing::ElementsAre(first)) << "a timeout of 0 is never sent";
            else
                EXPECT_THAT(commands, testing::ElementsAre(first, "timeout " + std::to_string(i % 3)));
            ++announcements_seen[i];
        } else {
            // The remaining kind carries no number, so it can only be counted, not matched to its
            // call.
            EXPECT_THAT(commands, testing::ElementsAre("init-done")) << "connection " << id;
            ++done_seen;
        }
    }
    // Exactly 1 in each slot rules out both a lost connection and a doubled one, which the total
    // alone could not tell apart.
    EXPECT_THAT(clients_seen, testing::Each(1));
    EXPECT_THAT(starts_seen, testing::Each(1));
    EXPECT_THAT(announcements_seen, testing::Each(1));
    EXPECT_EQ(done_seen, one_shots);
}

}  // namespace
}  // namespace revozavoz::test
