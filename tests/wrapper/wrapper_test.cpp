// revozavoz.hpp over the real library, its system calls answered by the
// emulator.
#include "revozavoz.hpp"

#include "category_side.hpp"

#include "emulator/session.hpp"
#include "emulator/testing.hpp"

#include <cerrno>
#include <climits>
#include <gtest/gtest.h>
#include <optional>

namespace emu = revozavoz::emulator;
using namespace std::chrono_literals;
using strings = std::vector<std::string>;

namespace {

// The library's result codes are negative and the category's values are their positive
// counterparts, so value() is checked against the negated code. The message is compared with
// watchdog_strerror() itself, which keeps the wrapper from drifting away from the library's
// wording.
TEST(WrapperErrorCode, EveryFailureCodeBecomesItsNegationWithTheLibrarysMessage) {
    const struct {
        std::int32_t code;
        revozavoz::errc expected;
    } cases[] = {
        {WATCHDOG_ERR_OPEN, revozavoz::errc::open_failed},    {WATCHDOG_ERR_BADFD, revozavoz::errc::bad_descriptor},
        {WATCHDOG_ERR_TIMEOUT, revozavoz::errc::bad_timeout}, {WATCHDOG_ERR_MISC, revozavoz::errc::io_failed},
        {WATCHDOG_ERR_NAME, revozavoz::errc::bad_name},
    };
    for (const auto &c : cases) {
        const std::error_code ec = revozavoz::make_error_code(c.code);
        EXPECT_TRUE(ec) << c.code;
        EXPECT_EQ(ec.value(), -c.code);
        EXPECT_EQ(ec, c.expected) << c.code;
        EXPECT_EQ(&ec.category(), &revozavoz::category());
        EXPECT_EQ(ec.message(), watchdog_strerror(c.code));
    }
    EXPECT_STREQ(revozavoz::category().name(), "revozavoz");
}

// std::error_category compares by address, so equal numbers alone do not make two codes equal:
// both shared objects must reach the same category object. The last check compares that address
// directly, since the comparisons before it would not say why they failed.
TEST(WrapperErrorCode, CodesMadeInHiddenVisibilitySharedObjectsCompareEqual) {
    const std::error_code here = make_error_code(revozavoz::errc::bad_timeout);
    EXPECT_EQ(first_side_timeout_code(), second_side_timeout_code());
    EXPECT_EQ(first_side_timeout_code(), here);
    EXPECT_EQ(&first_side_timeout_code().category(), &revozavoz::category());
}

TEST(WrapperErrorCode, ZeroAndPositiveResultsAreSuccessAndStrangeValuesUnknown) {
    // Results from 0 up are successes, so a positive result must not turn into an error value
    // either.
    for (std::int32_t success : {0, 1, 7, INT32_MAX}) EXPECT_FALSE(revozavoz::make_error_code(success)) << success;
    // INT32_MIN has no positive counterpart in 32 bits, so a plain negation would overflow; it has
    // to end as an unknown error, not as undefined behaviour or as success.
    for (std::int32_t unknown : {-6, INT32_MIN}) {
        const std::error_code ec = revozavoz::make_error_code(unknown);
        EXPECT_TRUE(ec) << unknown;
        EXPECT_EQ(ec.message(), "Unknown error.") << unknown;
    }
    // Values no result code maps to, the one whose negation overflows included.
    for (int value : {-1, 6, INT_MIN}) EXPECT_EQ(revozavoz::category().message(value), "Unknown error.") << value;
    EXPECT_EQ(revozavoz::category().message(0), "No error.");
    // Equality takes the category as well as the number: a plain errno-style 5 must not pass for
    // one of the wrapper's codes.
    EXPECT_NE(revozavoz::errc::bad_name, std::error_code(5, std::generic_category()));
}

// The session is optional so that a test can first fill in a device_setup with faults or another
// node kind. Opening one again destroys the earlier session, which gives a loop over cases a fresh
// device, with drivers counted from 1, on each pass.
class WrapperUnderEmulator : public ::testing::Test {
protected:
    void SetUp() override { REVOZAVOZ_REQUIRE_EMULATOR(); }
    void open_session(emu::device_setup setup = {}) { session.emplace(std::move(setup)); }
    std::optional<emu::session> session;
};

TEST_F(WrapperUnderEmulator, RegistrationSendsItsCommandsAndTheDestructorReleases) {
    open_session();
    // reg lives inside the lambda, so its destructor has run by the time run() returns and the
    // release is already in the driver's records. The braced list evaluates left to right, which
    // fixes the order of timeout and trigger.
    auto result = session->run([] {
        std::error_code registered;
        revozavoz::registration reg("telemetry", registered);
        return std::vector<std::error_code>{registered, reg.set_timeout(10s), reg.trigger()};
    });
    for (const auto &ec : result.value) EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(session->driver(1).records(), (strings{"register telemetry", "timeout 10", "trigger", "release"}));
    EXPECT_TRUE(session->driver(1).client_closed());
    // Equal counts show that the destructor closed the descriptor and did not just send the
    // release.
    EXPECT_EQ(result.descriptors_after, result.descriptors_before);
}

TEST_F(WrapperUnderEmulator, MovedFromRegistrationDoesNothingAndTheNewOwnerReleasesOnce) {
    open_session();
    auto result = session->run([] {
        std::error_code ec;
        revozavoz::registration first("a", ec);
        revozavoz::registration second = std::move(first);
        // Using the moved-from object is the point here.
        // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        // cppcheck-suppress accessMoved
        const bool first_empty = !first && first.handle() == 0 && first.native_handle() == -1;
        // An emptied registration has handle 0 and native handle -1, and its operations answer
        // bad_descriptor instead of acting on the handle that second now owns.
        const auto empty_trigger = first.trigger();
        // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        revozavoz::registration third;
        // After this, third alone holds the handle. The three objects are destroyed in reverse
        // order, and the single "release" in the records shows that the two emptied ones send
        // nothing.
        third = std::move(second);
        return std::make_pair(first_empty, empty_trigger);
    });
    EXPECT_TRUE(result.value.first);
    EXPECT_EQ(result.value.second, revozavoz::errc::bad_descriptor);
    EXPECT_EQ(session->driver(1).records(), (strings{"register a", "release"}));
    EXPECT_EQ(session->connections(), 1u);
}

TEST_F(WrapperUnderEmulator, MoveAssignmentReleasesTheRegistrationItReplaces) {
    open_session();
    session->run([] {
        std::error_code ec;
        revozavoz::registration kept("a", ec);
        revozavoz::registration replaced("b", ec);
        // The target already owns b, which has to be released rather than leaked when a moves in.
        // Driver 2 therefore ends with a release and no trigger, while the trigger that follows
        // reaches driver 1.
        replaced = std::move(kept);
        EXPECT_FALSE(replaced.trigger());
    });
    EXPECT_EQ(session->driver(1).records(), (strings{"register a", "trigger", "release"}));
    EXPECT_EQ(session->driver(2).records(), (strings{"register b", "release"}));
}

TEST_F(WrapperUnderEmulator, FailedReleaseKeepsTheRegistrationForAnotherTry) {
    emu::device_setup setup;
    // Writes are counted from the registration: write 1 registers, write 2 is the failing release,
    // write 3 the trigger and write 4 the second release. An additional write in the library would
    // shift the fault to another command.
    setup.faults.push_back(emu::fail_nth(emu::op::write, 2, EIO));  // the first release
    open_session(setup);
    auto result = session->run([] {
        std::error_code ec;
        revozavoz::registration reg("a", ec);
        const auto failed = reg.release();
        const bool kept = static_cast<bool>(reg);
        const auto triggered = reg.trigger();
        const auto released = reg.release();
        // The two yes/no answers travel as error codes too. Slot 1 is empty if the registration
        // was kept and repeats the failure otherwise; slot 4 has the value 0 or 1, so it tests
        // false once the handle is gone.
        return std::vector<std::error_code>{failed, kept ? std::error_code() : failed, triggered, released,
                                            std::error_code(static_cast<bool>(reg), std::generic_category())};
    });
    EXPECT_EQ(result.value[0], revozavoz::errc::io_failed);
    EXPECT_FALSE(result.value[1]) << "the registration was dropped after a failed release";
    EXPECT_FALSE(result.value[2]);
    EXPECT_FALSE(result.value[3]);
    EXPECT_FALSE(result.value[4]) << "still holds a handle after a successful release";
    // The failed release leaves no record, so the one "release" here is the second try.
    EXPECT_EQ(session->driver(1).records(), (strings{"register a", "trigger", "release"}));
    EXPECT_TRUE(session->driver(1).client_closed());
}

TEST_F(WrapperUnderEmulator, DestructorWhoseReleaseFailsStillClosesTheDescriptor) {
    emu::device_setup setup;
    // As above, the second write is the release, this time sent by the destructor. Nobody can try
    // again after that, so the descriptor has to be closed despite the error.
    setup.faults.push_back(emu::fail_nth(emu::op::write, 2, EIO));
    open_session(setup);
    auto result = session->run([] {
        std::error_code ec;
        revozavoz::registration reg("a", ec);
    });
    EXPECT_TRUE(session->driver(1).client_closed());
    EXPECT_EQ(result.descriptors_after, result.descriptors_before);
}

TEST_F(WrapperUnderEmulator, AbandonClosesWithoutRelease) {
    open_session();
    session->run([] {
        std::error_code ec;
        revozavoz::registration reg("a", ec);
        // abandon() empties the registration, which leaves the destructor nothing to release: the
        // driver sees the client close with "register a" as its last record.
        reg.abandon();
        EXPECT_FALSE(reg);
    });
    EXPECT_EQ(session->driver(1).records(), (strings{"register a"}));
    EXPECT_TRUE(session->driver(1).client_closed());
}

// A missing node and a refused open end in different codes, bad_descriptor and open_failed. In the
// table, refuse is the errno for open, with 0 for no fault. Both cases must leave the object empty
// and no descriptor behind.
TEST_F(WrapperUnderEmulator, RefusedRegistrationIsEmptyAndCarriesTheCode) {
    const struct {
        emu::node_kind kind;
        int refuse;
        revozavoz::errc expected;
    } cases[] = {
        {emu::node_kind::missing, 0, revozavoz::errc::bad_descriptor},
        {emu::node_kind::char_device, EBUSY, revozavoz::errc::open_failed},
    };
    for (const auto &c : cases) {
        emu::device_setup setup;
        setup.node.kind = c.kind;
        if (c.refuse != 0) setup.faults.push_back(emu::refuse_open(c.refuse));
        open_session(setup);
        auto result = session->run([] {
            std::error_code ec;
            revozavoz::registration reg("a", ec);
            return std::make_pair(ec, static_cast<bool>(reg));
        });
        EXPECT_EQ(result.value.first, c.expected);
        EXPECT_FALSE(result.value.second);
        EXPECT_EQ(result.descriptors_after, result.descriptors_before);
    }
}

TEST_F(WrapperUnderEmulator, PollTellsAnEventFromNoneAndWaitTakesOne) {
    open_session();
    // Kept outside the lambdas because it has to survive several runs, between which the test
    // sends events from the driver's side.
    std::optional<revozavoz::registration> reg;
    auto registered = session->run([&] {
        std::error_code ec;
        reg.emplace("a", ec);
        return std::make_pair(ec, reg->poll());
    });
    ASSERT_FALSE(registered.value.first);
    EXPECT_FALSE(registered.value.second.event);
    EXPECT_FALSE(registered.value.second.error);

    // The event is queued before poll() is called, so the answer does not depend on timing; the
    // same order before wait() keeps that call from blocking.
    session->driver(1).send_event();
    auto polled = session->run([&] { return reg->poll(); });
    EXPECT_TRUE(polled.value.event);
    EXPECT_FALSE(polled.value.error);

    session->driver(1).send_event();
    auto waited = session->run([&] { return reg->wait(); });
    EXPECT_FALSE(waited.value);
    // rfind() with position 0 is a prefix test: the last call must be a read on the first
    // connection, whatever the rest of the logged line says.
    EXPECT_EQ(waited.calls.back().rfind("read device#1", 0), 0u) << waited.calls.back();

    auto native = session->run([&] { return reg->native_handle() == watchdog_get_fd(reg->handle()); });
    EXPECT_TRUE(native.value);
    EXPECT_TRUE(native.calls.empty());
    // Destroyed within a run, like the calls before it, and before the session that the fixture
    // holds goes away.
    session->run([&] { reg.reset(); });
    EXPECT_TRUE(session->driver(1).client_closed());
}

TEST_F(WrapperUnderEmulator, TimeoutsOutsideThe32BitRangeAreRefusedWithoutASystemCall) {
    open_session();
    std::optional<revozavoz::registration> reg;
    session->run([&] {
        std::error_code ec;
        reg.emplace("a", ec);
    });
    // Both values would turn into something else if they were cut to 32 bits: 2^31 is one above
    // INT32_MAX and would wrap to INT32_MIN, and -(2^40) has 32 zero low bits and would become 0.
    // The range check must come before the narrowing.
    for (const auto timeout : {std::chrono::seconds(INT64_C(1) << 31), std::chrono::seconds(-(INT64_C(1) << 40))}) {
        auto result = session->run([&] { return reg->set_timeout(timeout); });
        EXPECT_EQ(result.value, revozavoz::errc::bad_timeout) << timeout.count();
        EXPECT_TRUE(result.calls.empty());
        auto announced = session->run([&] { return revozavoz::announce("a", timeout); });
        EXPECT_EQ(announced.value, revozavoz::errc::bad_timeout) << timeout.count();
        EXPECT_TRUE(announced.calls.empty());
    }
    // The largest value that fits goes through unchanged and appears as 2147483647 in the records
    // below.
    auto largest = session->run([&] { return reg->set_timeout(std::chrono::seconds(INT32_MAX)); });
    EXPECT_FALSE(largest.value);
    // An empty registration is judged by its handle first, as the library does.
    auto empty = session->run([] { return revozavoz::registration().set_timeout(std::chrono::seconds(INT64_MAX)); });
    // INT64_MAX is out of range as well, so this code shows which of the two checks comes first.
    EXPECT_EQ(empty.value, revozavoz::errc::bad_descriptor);
    EXPECT_TRUE(empty.calls.empty());
    session->run([&] { reg.reset(); });
    EXPECT_EQ(session->driver(1).records(), (strings{"register a", "timeout 2147483647", "release"}));
}

TEST_F(WrapperUnderEmulator, EmptyRegistrationRefusesEverythingWithoutASystemCall) {
    open_session();
    auto result = session->run([] {
        revozavoz::registration reg;
        return std::vector<std::error_code>{reg.trigger(), reg.wait(), reg.poll().error, reg.release(),
                                            reg.set_timeout(5s)};
    });
    for (const auto &ec : result.value) EXPECT_EQ(ec, revozavoz::errc::bad_descriptor);
    // calls.front() is evaluated only when the expectation fails, and then the list is not empty.
    EXPECT_TRUE(result.calls.empty()) << result.calls.front();
}

TEST_F(WrapperUnderEmulator, OneShotFunctionsSendTheirCommands) {
    open_session();
    auto result = session->run([] {
        // Evaluated in order, so the first three calls get connections 1 to 3. The -1 is refused
        // before anything is opened, which is why the count stays at 3.
        return std::vector<std::error_code>{revozavoz::init_start(3), revozavoz::init_done(),
                                            revozavoz::announce("backup", 30s), revozavoz::init_start(-1)};
    });
    EXPECT_FALSE(result.value[0]);
    EXPECT_FALSE(result.value[1]);
    EXPECT_FALSE(result.value[2]);
    EXPECT_EQ(result.value[3], revozavoz::errc::bad_timeout);
    EXPECT_EQ(session->driver(1).records(), (strings{"init-start 3"}));
    EXPECT_EQ(session->driver(2).records(), (strings{"init-done"}));
    // Both commands of one announcement go over the same connection.
    EXPECT_EQ(session->driver(3).records(), (strings{"start backup", "timeout 30"}));
    EXPECT_EQ(session->connections(), 3u);
}

}  // namespace
