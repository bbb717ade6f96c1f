// A connection: the injected descriptor, its records and events, its end,
// and the faults that hit only the calls they name.
#include "emulator_test.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using emulator::op;
using testing::ElementsAre;

namespace {

// Gathered inside the run, straight after the open, and judged outside it. When the open fails, fd
// and both flag fields are -1 and socket_type stays 0, so the test asserts on fd before it looks
// at the rest.
struct descriptor_facts {
    int fd, descriptor_flags, status_flags, socket_type;
};

descriptor_facts facts_of(int fd) {
    descriptor_facts facts{fd, fcntl(fd, F_GETFD), fcntl(fd, F_GETFL), 0};
    socklen_t length = sizeof facts.socket_type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &facts.socket_type, &length);
    return facts;
}

// The two booleans spell out what the flags should lead to, so the expectation is written by hand
// for each case and not computed from the value under test.
struct open_case {
    int flags;
    bool close_on_exec;
    bool nonblocking;
};

class InjectedDescriptor : public EmulatorTableTest<open_case> {};

TEST_P(InjectedDescriptor, MirrorsTheCallersFlags) {
    const open_case c = GetParam();
    emulator::session session;
    const auto result = session.run([&] { return facts_of(open("/dev/watchdog", c.flags)); });
    ASSERT_GE(result.value.fd, 0);
    EXPECT_EQ((result.value.descriptor_flags & FD_CLOEXEC) != 0, c.close_on_exec);
    EXPECT_EQ((result.value.status_flags & O_NONBLOCK) != 0, c.nonblocking);
    // A socket reports O_RDWR by itself, so the O_WRONLY case is the one that shows the mode is
    // carried over: the mask must leave O_WRONLY there.
    EXPECT_EQ(result.value.status_flags & O_ACCMODE, c.flags & O_ACCMODE) << "as opened, though a socket is behind it";
    // Sequenced packets keep the bounds of each write, which the record checks in the other tests
    // rest on.
    EXPECT_EQ(result.value.socket_type, SOCK_SEQPACKET);
    // cppcheck-suppress badBitmaskCheck ; what libc adds is 0 on some targets only
    EXPECT_EQ(session.driver(1).open_flags(), c.flags | emulator::libc_open_adds);
    EXPECT_EQ(session.driver(1).opener(), session.target_tid());
    EXPECT_EQ(result.descriptors_after, result.descriptors_before + 1) << "the client end, and nothing else";
    // Closed after the run has taken its descriptor count; a close inside the run would make the
    // difference 0 instead of 1.
    close(result.value.fd);
}

INSTANTIATE_TEST_SUITE_P(Flags, InjectedDescriptor,
                         testing::Values(open_case{O_RDWR | O_CLOEXEC, true, false}, open_case{O_RDWR, false, false},
                                         open_case{O_WRONLY | O_NONBLOCK, false, true},
                                         open_case{O_RDWR | O_CLOEXEC | O_NONBLOCK, true, true}));

class Connection : public EmulatorTest {};

// Follows one connection through its life: records out, one event in, the driver end closed, then
// a last read and write by the client. The steps build on each other, so their order matters.
TEST_F(Connection, CarriesWholeRecordsOutAndEventBytesIn) {
    emulator::session session;
    const int fd = session
                       .run([] {
                           const int fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
                           write(fd, "register daemon", 15);
                           // Two writes that together spell one command must arrive as "trig" and
                           // "ger"; if they were joined as in a byte stream, the list would hold
                           // two records and not three.
                           write(fd, "trig", 4);
                           write(fd, "ger", 3);
                           return fd;
                       })
                       .value;
    ASSERT_GE(fd, 0);
    EXPECT_THAT(session.driver(1).records(), ElementsAre("register daemon", "trig", "ger"));

    // The descriptor has no O_NONBLOCK, so this read blocks until an event comes. It is therefore
    // started alongside the test and not run to its end, as run would do.
    auto waiting = session.start([fd] {
        char event = 0;
        const ssize_t got = read(fd, &event, 1);
        return got == 1 ? event : '-';
    });
    // The event is sent once the read is known to have been called. Without this wait the byte
    // could arrive first, and the test would no longer cover a reader that is already waiting.
    ASSERT_TRUE(session.wait_for_call("read device#1 1"));
    ASSERT_TRUE(session.driver(1).send_event('x'));
    EXPECT_EQ(waiting.get().value, 'x');

    EXPECT_FALSE(session.driver(1).client_closed());
    session.driver(1).close();
    // With the driver end closed, the read returns 0 at once, while the write still counts its 7
    // bytes and its record can still be fetched from the driver side.
    const auto at_end = session.run([fd] {
        char event;
        const ssize_t got = read(fd, &event, 1);
        const ssize_t written = write(fd, "release", 7);
        close(fd);
        return std::pair(got, written);
    });
    EXPECT_EQ(at_end.value.first, 0) << "end of file once the driver end is closed";
    EXPECT_EQ(at_end.value.second, 7) << "a write after it neither fails nor raises SIGPIPE";
    EXPECT_EQ(session.driver(1).records().back(), "release");
    EXPECT_FALSE(session.driver(1).send_event('y'));
}

TEST_F(Connection, KnowsWhenEveryClientCopyIsClosed) {
    emulator::session session;
    const int copy = session
                         .run([] {
                             const int fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
                             // Closing the original leaves the connection held by the duplicate,
                             // so the driver must not see an end until that one is closed too, in
                             // the second run.
                             const int copy = dup(fd);
                             close(fd);
                             return copy;
                         })
                         .value;
    EXPECT_FALSE(session.driver(1).client_closed()) << "a duplicate still holds it";
    const auto closing = session.run([copy] {
        write(copy, "release", 7);
        return close(copy);
    });
    // The list covers this run alone: the open, dup and first close of the earlier run are not in
    // it.
    EXPECT_EQ(closing.calls, (std::vector<std::string>{"write device#1 \"release\"", "close device#1"}))
        << "a duplicate is recognised as the device too";
    EXPECT_TRUE(session.driver(1).client_closed());
    EXPECT_THAT(session.driver(1).records(), ElementsAre("release"));
}

TEST_F(Connection, KeepsRecordsOfAClientThatClosedWithAnEventUnread) {
    emulator::device_setup setup;
    // Leaves the record queued on the driver end, so that the event and the close below both come
    // before the first attempt to receive it.
    setup.collect_records = false;  // read only below, after the close
    emulator::session session(setup);
    const int fd = session
                       .run([] {
                           const int fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
                           write(fd, "register late", 13);
                           return fd;
                       })
                       .value;
    ASSERT_TRUE(session.driver(1).send_event());
    session.run([fd] { return close(fd); });
    // The unread byte leaves ECONNRESET on the driver end, ahead of the record.
    EXPECT_THAT(session.driver(1).records(), ElementsAre("register late"));
    EXPECT_TRUE(session.driver(1).client_closed());
}

// The first open succeeds, the second gets -1 with EBUSY, and after the first is closed the third
// succeeds, which gives 1, -1, EBUSY, 1.
TEST_F(Connection, ExclusiveRefusesASecondOpenWhileTheFirstIsHeld) {
    emulator::device_setup setup;
    setup.exclusive = true;
    emulator::session session(setup);
    const auto result = session.run([] {
        const int first = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
        const int second = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
        // Saved at once, because the close and the open that follow may change errno.
        const int second_errno = errno;
        close(first);
        const int third = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
        close(third);
        return std::vector<int>{first >= 0, second, second_errno, third >= 0};
    });
    EXPECT_THAT(result.value, ElementsAre(1, -1, EBUSY, 1));
    // Three opens but two connections: the refused one gets no connection number.
    EXPECT_EQ(session.connections(), 2u);
}

// One fault, and three calls of its kind: only the one it names fails.
struct fault_case {
    const char *label;
    // Its call field also picks which call the test makes on the descriptors, so a case needs no
    // separate field for that.
    emulator::fault fault;
    std::vector<long> expected;  // each call's result, or -errno
    // Records of all connections joined in the order of their numbers.
    std::vector<std::string> expected_records;
};

class Fault : public EmulatorTableTest<fault_case> {};

// Reads errno, so it has to wrap the call directly, with nothing in between. A failed write with
// ENOSPC becomes -ENOSPC, and a full one stays 7.
long outcome(long result) { return result < 0 ? -errno : result; }

TEST_P(Fault, HitsOnlyTheCallItNames) {
    const fault_case &c = GetParam();
    emulator::device_setup setup;
    setup.faults.push_back(c.fault);
    emulator::session session(setup);
    const auto result = session.run([&] {
        std::vector<long> results;
        std::vector<int> fds;
        for (int i = 0; i < 3; ++i) {
            // O_NONBLOCK makes a read without an event return EAGAIN; the read case sends no
            // events and would otherwise hang.
            const int fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC | O_NONBLOCK);
            // A descriptor number differs from run to run, so success is recorded as 0. Other
            // fault kinds leave the opens out of the results.
            if (c.fault.call == op::open) results.push_back(outcome(fd) < 0 ? outcome(fd) : 0);
            if (fd >= 0) fds.push_back(fd);
        }
        for (int fd : fds) {
            switch (c.fault.call) {
            case op::open: break;
            case op::write: results.push_back(outcome(write(fd, "trigger", 7))); break;
            case op::read: {
                char event;
                results.push_back(outcome(read(fd, &event, 1)));
                break;
            }
            // The flags themselves are not compared here: success becomes 0, and on failure the -1
            // makes outcome pick up the errno that fcntl left.
            case op::get_flags: results.push_back(outcome(fcntl(fd, F_GETFL) >= 0 ? 0 : -1)); break;
            case op::set_flags: results.push_back(outcome(fcntl(fd, F_SETFL, O_RDWR))); break;
            case op::close: results.push_back(outcome(close(fd))); break;
            }
        }
        // Closed either way: a failed close still closes.
        for (int fd : fds) {
            if (c.fault.call != op::close) close(fd);
            // Adds 1 for a descriptor that is really gone. In the close case nothing closes it a
            // second time, so this proves that the failing close released it.
            results.push_back(fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 1 : 0);
        }
        return results;
    });
    std::vector<long> expected = c.expected;
    // One closing mark for each connection. With the second write failing, the full list is 7,
    // -EBADF, 7, 1, 1, 1; with the second open refused it is 0, -EACCES, 0, 1, 1.
    for (std::size_t i = 0; i < session.connections(); ++i) expected.push_back(1);
    EXPECT_EQ(result.value, expected);
    std::vector<std::string> records;
    for (emulator::connection_id id = 1; id <= session.connections(); ++id) {
        const std::vector<std::string> received = session.driver(id).records();
        records.insert(records.end(), received.begin(), received.end());
    }
    EXPECT_EQ(records, c.expected_records);
    EXPECT_EQ(result.descriptors_after, result.descriptors_before);
}

// Calls are counted across connections: each descriptor gets one call of the kind, so a fault on
// number 2 hits the second descriptor. A short write drops bytes from the end: 7 less 3 leaves 4
// and the record "trig", and 7 less 7 leaves 0 and no record.
INSTANTIATE_TEST_SUITE_P(
    Faults, Fault,
    testing::Values(
        fault_case{
            "second_write_fails", emulator::fail_nth(op::write, 2, EBADF), {7, -EBADF, 7}, {"trigger", "trigger"}},
        fault_case{"every_write_fails", emulator::fail_every(op::write, ENOSPC), {-ENOSPC, -ENOSPC, -ENOSPC}, {}},
        fault_case{"first_write_short", emulator::short_writes(3, 1), {4, 7, 7}, {"trig", "trigger", "trigger"}},
        fault_case{"writes_short_by_all", emulator::short_writes(7), {0, 0, 0}, {}},
        fault_case{"third_read_interrupted", emulator::fail_nth(op::read, 3, EINTR), {-EAGAIN, -EAGAIN, -EINTR}, {}},
        fault_case{"get_flags_fails", emulator::fail_nth(op::get_flags, 1, EIO), {-EIO, 0, 0}, {}},
        fault_case{"set_flags_fails", emulator::fail_nth(op::set_flags, 2, EPERM), {0, -EPERM, 0}, {}},
        fault_case{"close_fails", emulator::fail_nth(op::close, 2, EIO), {0, -EIO, 0}, {}},
        fault_case{"open_refused", emulator::fail_nth(op::open, 2, EACCES), {0, -EACCES, 0}, {}},
        fault_case{"every_open_refused", emulator::refuse_open(EPERM), {-EPERM, -EPERM, -EPERM}, {}}),
    [](const testing::TestParamInfo<fault_case> &info) { return std::string(info.param.label); });

}  // namespace
