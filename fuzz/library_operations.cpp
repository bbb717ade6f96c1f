// Arbitrary sequences of operations, names, numbers and handles against the
// in-process emulator, with an emulated node and faults decoded from the
// input. Every call runs as a job of its own, so the oracle sees exactly the
// system calls it made:
//  - the bytes written are the command formats, nothing else, in one write;
//  - results follow the rules for codes, errno included where it is defined;
//  - refused arguments make no system call and leave errno alone;
//  - no descriptor is left behind, and nothing is allocated;
//  - the driver received, per connection, exactly the successful writes.
#include "fuzz_input.hpp"

#include "emulator/session.hpp"
#include "emulator/target_libc.hpp"
#include "heap_control.hpp"
#include "revozavoz.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace emulator = revozavoz::emulator;
using revozavoz::fuzz::input;

namespace {

[[noreturn]] void broken(const char *rule, const std::string &detail) {
    std::fprintf(stderr, "library_operations: %s: %s\n", rule, detail.c_str());
    std::abort();
}

// detail stands inside the if, so the strings built from recorded calls cost nothing while the
// rule holds. The do and while make the macro a single statement, usable after an if without
// braces.
#define EXPECT_RULE(condition, rule, detail)    \
    do {                                        \
        if (!(condition)) broken(rule, detail); \
    } while (0)

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines) text += "[" + l + "] ";
    return text;
}

// The emulator's escaping of written bytes in its record.
std::string escaped(const std::string &bytes) {
    std::string out = "\"";
    // unsigned char matters: 0x80 held as a negative char would reach snprintf sign-extended and
    // print as ffffff80. As it is, it becomes \x80, four characters that fill hex exactly with the
    // NUL.
    for (const unsigned char c : bytes) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out + "\"";
}

// A name as the library sees it through its pointer: up to the first NUL.
std::string as_seen(const std::string &name) { return name.substr(0, name.find('\0')); }

std::string device(emulator::connection_id id) { return "device#" + std::to_string(id); }
std::string write_of(const std::string &where, const std::string &bytes) {
    return "write " + where + " " + escaped(bytes);
}

const std::string &stat_call = revozavoz::emulator::recorded_stat;
const std::string &open_call = revozavoz::emulator::recorded_open;

// Picked by a byte modulo 8. The 0 is no errno: decode_setup turns it into a short write for a
// write, and into EIO for the other calls.
const std::array<int, 8> fault_errors{0, EBADF, EINTR, EAGAIN, EIO, EACCES, EPERM, ENOSPC};
const std::array<emulator::node_kind, 8> node_kinds{
    emulator::node_kind::char_device,  emulator::node_kind::char_device,
    emulator::node_kind::block_device, emulator::node_kind::fifo,
    emulator::node_kind::regular_file, emulator::node_kind::directory,
    emulator::node_kind::missing,      emulator::node_kind::symlink_to_char_device,
};
const std::array<unsigned, 4> majors{emulator::default_major, emulator::misc_major, 0, 1};
const std::array<emulator::op, 6> fault_ops{emulator::op::open,      emulator::op::write,     emulator::op::read,
                                            emulator::op::get_flags, emulator::op::set_flags, emulator::op::close};

struct decoded_setup {
    emulator::device_setup setup;
    bool usable = false;        // the library will open the node
    bool short_writes = false;  // some write may deliver less than asked
    bool flag_faults = false;   // F_GETFL or F_SETFL may fail
};

// Reads the kind, the options and the fault count, one byte each, then three bytes per fault and a
// fourth for a short write. Seeds written by hand rely on this order. An empty input gives a
// character device with the default major and no faults.
decoded_setup decode_setup(input &in) {
    decoded_setup d;
    d.setup.node.kind = node_kinds[in.byte() % node_kinds.size()];
    const std::uint8_t node_options = in.byte();
    // The two low bits choose the major and 0x10 sets exclusive, independently: options of 0x12
    // give majors[2], which is 0, and exclusive.
    d.setup.node.major = majors[node_options % majors.size()];
    d.setup.exclusive = (node_options & 0x10) != 0;
    d.usable = (d.setup.node.kind == emulator::node_kind::char_device ||
                d.setup.node.kind == emulator::node_kind::symlink_to_char_device) &&
               d.setup.node.major != emulator::misc_major;
    const int faults = in.byte() % 4;
    for (int i = 0; i < faults; ++i) {
        emulator::fault f;
        f.call = fault_ops[in.byte() % fault_ops.size()];
        f.occurrence = in.byte() % 5;
        f.error = fault_errors[in.byte() % fault_errors.size()];
        // short_by runs from 1 to 80: a byte of 85 gives 85 % 80 + 1 = 6. One such fault makes
        // finish compare prefixes rather than whole commands.
        if (f.error == 0 && f.call == emulator::op::write) {
            f.short_by = in.byte() % 80 + 1;
            d.short_writes = true;
        } else if (f.error == 0) {
            f.error = EIO;
        }
        if (f.call == emulator::op::get_flags || f.call == emulator::op::set_flags) d.flag_faults = true;
        d.setup.faults.push_back(f);
    }
    return d;
}

// A registration the harness holds, and what its connection must receive.
struct slot {
    // The descriptor plus one, so a valid handle is at least 1 and 0 marks the slot as free.
    int32_t handle = 0;
    emulator::connection_id connection = 0;
    std::optional<bool> nonblocking = false;  // unknown once a flag call may have failed
};

struct connection_expectation {
    std::vector<std::string> delivered;  // successful writes, in order
    std::size_t optional_tail = 0;       // trailing writes whose outcome is not reported
};

// Handles of descriptors never open: past the numbers the emulated device's
// descriptors take (1000 up to 4096).
constexpr int32_t never_open_base = 5000;

enum class handle_op { release, settimeout, trigger, wait, poll };

// For release and trigger the name is also the command on the wire, so changing a string here
// changes what on_handle expects to be written.
std::string name_of(handle_op op) {
    switch (op) {
    case handle_op::release: return "release";
    case handle_op::settimeout: return "settimeout";
    case handle_op::trigger: return "trigger";
    case handle_op::wait: return "wait";
    case handle_op::poll: break;
    }
    return "poll";
}

// Runs the decoded operations in one session and holds each result against a model. slots_ keeps
// up to four live registrations for later steps; expected_ has one entry per connection, at id -
// 1, added by opened before the outcome of the write is looked at. d_ is a reference, so the setup
// must outlive the harness.
class harness {
public:
    explicit harness(const decoded_setup &d) : d_(d), session_(d.setup) {}

    void step(input &in) {
        // The operation's byte comes first; its arguments follow and are read by the method or
        // case it goes to. The default is a remainder of 10, so a byte of 21 asks for strerror.
        switch (in.byte() % 11) {
        case 0: init_start(in.number()); break;
        case 1: one_shot("init-done", [] { return watchdog_init_done(); }); break;
        case 2: announce(in); break;
        case 3: do_register(in); break;
        case 4: get_fd(in); break;
        case 5: on_handle(in, handle_op::release); break;
        case 6: on_handle(in, handle_op::settimeout); break;
        case 7: on_handle(in, handle_op::trigger); break;
        case 8: on_handle(in, handle_op::wait); break;
        case 9: on_handle(in, handle_op::poll); break;
        default: strerror_of(in.number()); break;
        }
    }

    // Closes what is still registered, then holds every connection to what
    // it must have received.
    void finish() {
        for (slot &s : slots_) {
            if (s.handle < 1) continue;
            const int fd = s.handle - 1;
            // The close runs as a job so that its system call is recorded. Its result goes
            // unchecked, since a drawn fault may make it fail; what counts is that it was the one
            // call made.
            const auto closed = session_.run([fd] { return close(fd); });
            EXPECT_RULE(closed.calls == std::vector<std::string>{"close " + device(s.connection)}, "cleanup",
                        joined(closed.calls));
            s.handle = 0;
        }
        EXPECT_RULE(
            session_.connections() == expected_.size(), "connections",
            std::to_string(session_.connections()) + " opened, " + std::to_string(expected_.size()) + " expected");
        for (emulator::connection_id id = 1; id <= expected_.size(); ++id) {
            const auto records = session_.driver(id).records();
            const connection_expectation &e = expected_[id - 1];
            // An announce with a timeout has two writes in delivered and an optional_tail of 1, so
            // least is 1 and one or two records pass. The comparison by index below means that a
            // missing one can only be the last.
            const std::size_t least = e.delivered.size() - e.optional_tail;
            if (!d_.short_writes) {
                EXPECT_RULE(records.size() >= least && records.size() <= e.delivered.size(), "records",
                            device(id) + ": " + joined(records) + " for " + joined(e.delivered));
                for (std::size_t i = 0; i < records.size(); ++i)
                    EXPECT_RULE(records[i] == e.delivered[i], "wire bytes",
                                device(id) + ": [" + records[i] + "] for [" + e.delivered[i] + "]");
                continue;
            }
            // A short write may deliver nothing at all: records are then the
            // prefixes of some of the writes, in order.
            std::size_t next = 0;
            // Each record takes the earliest remaining write that begins with it, which leaves the
            // most for the records after. For the writes register a, timeout 30 and trigger, the
            // records reg and tr pass, with timeout 30 skipped; tr and then reg would fail.
            for (const std::string &record : records) {
                while (next < e.delivered.size() && !e.delivered[next].starts_with(record)) ++next;
                EXPECT_RULE(next < e.delivered.size(), "wire bytes",
                            device(id) + ": " + joined(records) + " for " + joined(e.delivered));
                ++next;
            }
        }
    }

private:
    template <typename Call>
    auto run(Call call) {
        // The count is taken inside the job, right around the call, so copying call and its
        // captured strings stays out of it. The outcome's value is a pair: first the library's
        // result, second the allocations.
        return session_.run([call] {
            const std::size_t before = revozavoz::test::allocations_made_here();
            const auto result = call();
            const std::size_t allocations = revozavoz::test::allocations_made_here() - before;
            return std::pair{result, allocations};
        });
    }

    template <typename Outcome>
    void common_rules(const char *what, const Outcome &o, int descriptor_change) {
        // descriptor_change is 1 after a successful register, -1 after a successful release and 0
        // elsewhere, so a descriptor left open by a failed call shows here.
        EXPECT_RULE(o.value.second == 0, "allocated", what);
        EXPECT_RULE(o.descriptors_after - o.descriptors_before == descriptor_change, "descriptors",
                    std::string(what) + ": " + std::to_string(o.descriptors_before) + " -> " +
                        std::to_string(o.descriptors_after));
    }

    template <typename Outcome>
    void refused(const char *what, const Outcome &o, int32_t code) {
        // The code alone would not tell a check made up front from one made after looking up the
        // node, so the empty call list and the untouched errno are required too.
        EXPECT_RULE(o.value.first == code, "argument code",
                    std::string(what) + " gave " + std::to_string(o.value.first));
        EXPECT_RULE(o.calls.empty(), "system call for refused arguments", std::string(what) + ": " + joined(o.calls));
        EXPECT_RULE(o.error == emulator::errno_before_job, "errno after refused arguments", what);
        common_rules(what, o, 0);
    }

    // The shared start of every connection: locate, open. Returns the new
    // connection's id, or 0 when the outcome ended there (and was checked).
    template <typename Outcome>
    emulator::connection_id opened(const char *what, const Outcome &o, std::size_t connections_before) {
        const int32_t r = o.value.first;
        EXPECT_RULE(!o.calls.empty() && o.calls[0] == stat_call, "locate", std::string(what) + ": " + joined(o.calls));
        if (!d_.usable) {
            EXPECT_RULE(r == WATCHDOG_ERR_BADFD && o.calls.size() == 1 && o.error == ENODEV, "unusable node",
                        std::string(what) + " gave " + std::to_string(r) + ": " + joined(o.calls));
            common_rules(what, o, 0);
            return 0;
        }
        EXPECT_RULE(o.calls.size() >= 2 && o.calls[1] == open_call, "open", std::string(what) + ": " + joined(o.calls));
        // The session's count, not the result, tells a refused open from a connection made, since
        // the write after a good open may fail too.
        if (session_.connections() == connections_before) {
            EXPECT_RULE(
                r == WATCHDOG_ERR_OPEN && o.calls.size() == 2 && o.error != 0 && o.error != emulator::errno_before_job,
                "refused open", std::string(what) + " gave " + std::to_string(r) + ": " + joined(o.calls));
            common_rules(what, o, 0);
            return 0;
        }
        const emulator::connection_id id = session_.connections();
        EXPECT_RULE(id == connections_before + 1, "one open", what);
        // Added even if the write then fails: the connection exists, and finish wants an entry for
        // it, perhaps with no writes, at id - 1.
        expected_.emplace_back();
        return id;
    }

    // open, one write, close; `second` is announce's timeout command.
    template <typename Call>
    void one_shot(const std::string &command, Call call, const std::string &second = "") {
        const std::size_t before = session_.connections();
        const auto o = run(call);
        const int32_t r = o.value.first;
        const emulator::connection_id id = opened(command.c_str(), o, before);
        if (id == 0) return;
        // The exact list wanted, extended as the result is looked at: the command, then announce's
        // timeout if the command succeeded, then the close whatever the result. Announcing a with
        // timeout 30 gives writes of start a and timeout 30.
        std::vector<std::string> calls{stat_call, open_call, write_of(device(id), command)};
        if (r == WATCHDOG_OK) {
            expected_[id - 1].delivered.push_back(command);
            if (!second.empty()) {
                calls.push_back(write_of(device(id), second));
                expected_[id - 1].delivered.push_back(second);
                expected_[id - 1].optional_tail = 1;  // its failure is not reported
            }
        } else {
            EXPECT_RULE(r == WATCHDOG_ERR_BADFD || r == WATCHDOG_ERR_MISC, "one-shot code",
                        command + " gave " + std::to_string(r));
        }
        calls.push_back("close " + device(id));
        EXPECT_RULE(o.calls == calls, "one-shot calls", command + ": " + joined(o.calls) + " want " + joined(calls));
        common_rules(command.c_str(), o, 0);
    }

    void init_start(int32_t number) {
        if (number < 0) {
            refused("init_start", run([number] { return watchdog_init_start(number); }), WATCHDOG_ERR_TIMEOUT);
            return;
        }
        one_shot("init-start " + std::to_string(number), [number] { return watchdog_init_start(number); });
    }

    void announce(input &in) {
        const std::optional<std::string> name = in.name();
        const int32_t timeout = in.number();
        const auto call = [name, timeout] { return watchdog_announce(name ? name->c_str() : nullptr, timeout); };
        // The timeout is judged before the name: with both bad, the code must be
        // WATCHDOG_ERR_TIMEOUT. A timeout of 0 is accepted and leaves out the second command.
        if (timeout < 0) return refused("announce", run(call), WATCHDOG_ERR_TIMEOUT);
        if (!name || as_seen(*name).size() > WATCHDOG_NAME_MAX)
            return refused("announce", run(call), WATCHDOG_ERR_NAME);
        one_shot("start " + as_seen(*name), call, timeout > 0 ? "timeout " + std::to_string(timeout) : "");
    }

    void do_register(input &in) {
        const std::optional<std::string> name = in.name();
        const auto call = [name] { return watchdog_register(name ? name->c_str() : nullptr); };
        // The length counts up to the first NUL: a name of 70 bytes with a NUL at offset 3 has
        // length 3.
        if (!name || as_seen(*name).size() > WATCHDOG_NAME_MAX)
            return refused("register", run(call), WATCHDOG_ERR_NAME);
        const std::string command = "register " + as_seen(*name);
        const std::size_t before = session_.connections();
        const auto o = run(call);
        const int32_t r = o.value.first;
        const emulator::connection_id id = opened("register", o, before);
        if (id == 0) return;
        std::vector<std::string> calls{stat_call, open_call, write_of(device(id), command)};
        if (r >= 1) {
            expected_[id - 1].delivered.push_back(command);
            EXPECT_RULE(o.calls == calls, "register calls", joined(o.calls));
            common_rules("register", o, 1);
            // With four registrations live there is no slot for a fifth, which is closed after the
            // loop through its descriptor, r - 1. Its command stays in expected_, so finish still
            // checks what that connection received.
            for (slot &s : slots_) {
                if (s.handle >= 1) continue;
                s = slot{r, id, false};
                return;
            }
            // No slot free: end the registration here, by hand.
            session_.run([r] { return close(r - 1); });
            return;
        }
        EXPECT_RULE(r == WATCHDOG_ERR_BADFD || r == WATCHDOG_ERR_MISC, "register code", std::to_string(r));
        // With the write failed, the library must close the descriptor itself, as the caller gets
        // no handle to do it with.
        calls.push_back("close " + device(id));
        EXPECT_RULE(o.calls == calls, "failed register calls", joined(o.calls));
        common_rules("register", o, 0);
    }

    void get_fd(input &in) {
        const int32_t handle = pick_handle(in).handle;
        const auto o = run([handle] { return watchdog_get_fd(handle); });
        // The result is the handle less one, with no range check: 0 gives -1. INT32_MIN must come
        // back unchanged, as subtracting from it would overflow.
        EXPECT_RULE(o.value.first == (handle == INT32_MIN ? INT32_MIN : handle - 1), "get_fd", std::to_string(handle));
        EXPECT_RULE(o.calls.empty() && o.error == emulator::errno_before_job, "get_fd touches nothing",
                    joined(o.calls));
        common_rules("get_fd", o, 0);
    }

    void strerror_of(int32_t code) {
        static const char *const messages[] = {
            "No error.",
            "Unable to open ZAZ watchdog device. Perhaps already registered.",
            "A file descriptor is invalid.",
            "The set timeout is not valid.",
            "Miscellaneous error during operation on a file descriptor.",
            "Name must be a C-String respecting the max length.",
        };
        // Zero and positive codes share the first message; -1 to -5 index the table by their
        // negation, so -3 gives the fourth entry. Testing for less than -5 first keeps INT32_MIN
        // from being negated.
        const char *want = code >= 0 ? messages[0] : code < -5 ? "Unknown error." : messages[-code];
        const auto o = run([code] { return watchdog_strerror(code); });
        EXPECT_RULE(o.value.first != nullptr && std::strcmp(o.value.first, want) == 0, "strerror",
                    std::to_string(code));
        EXPECT_RULE(o.calls.empty() && o.error == emulator::errno_before_job, "strerror touches nothing",
                    joined(o.calls));
        common_rules("strerror", o, 0);
    }

    struct chosen {
        int32_t handle;
        slot *live;  // null unless the handle is a live registration
    };

    chosen pick_handle(input &in) {
        // Half of the remainders go to the slots: 10 picks slot 2 or, if that is free, the handle
        // 5002. The others give 0, -1 to -256, INT32_MIN and 5000 to 5015, so both sorts of bad
        // handle occur: those refused for their value and those whose descriptor is not open.
        const std::uint8_t choice = in.byte();
        switch (choice % 8) {
        case 0:
        case 1:
        case 2:
        case 3: {
            slot &s = slots_[choice % 4];
            if (s.handle >= 1) return {s.handle, &s};
            return {never_open_base + choice % 4, nullptr};
        }
        case 4: return {0, nullptr};
        case 5: return {-1 - in.byte(), nullptr};
        case 6: return {INT32_MIN, nullptr};
        default: return {never_open_base + in.byte() % 16, nullptr};
        }
    }

    void on_handle(input &in, handle_op which) {
        const std::string op = name_of(which);
        const chosen h = pick_handle(in);
        // The bytes read depend on the operation: settimeout takes a number, poll one more byte,
        // and the rest nothing after the handle. Seeds must follow this.
        const int32_t timeout = which == handle_op::settimeout ? in.number() : 0;
        // A poll whose mode change failed reads in blocking mode, as a wait
        // does: then too an event must be readable, or the fuzzer would hang.
        const bool event_first =
            which == handle_op::wait || (which == handle_op::poll && ((in.byte() & 1) != 0 || d_.flag_faults));
        const int32_t handle = h.handle;
        const auto call = [handle, timeout, which] {
            switch (which) {
            case handle_op::release: return watchdog_release(handle);
            case handle_op::settimeout: return watchdog_settimeout(handle, timeout);
            case handle_op::trigger: return watchdog_trigger(handle);
            case handle_op::wait: return watchdog_wait(handle);
            case handle_op::poll: break;
            }
            return watchdog_poll(handle);
        };
        // The handle is judged before the timeout: handle 0 with timeout 0 must give
        // WATCHDOG_ERR_BADFD. Both checks come before send_event, since a refused call would leave
        // the event unread.
        if (handle < 1) return refused(op.c_str(), run(call), WATCHDOG_ERR_BADFD);
        if (op == "settimeout" && timeout < 1) return refused(op.c_str(), run(call), WATCHDOG_ERR_TIMEOUT);
        // A wait must never block the fuzzer: an event is always readable.
        if (event_first && h.live != nullptr) session_.driver(h.live->connection).send_event('e');
        const auto o = run(call);
        const int32_t r = o.value.first;
        const std::string where = h.live != nullptr ? device(h.live->connection) : "fd " + std::to_string(handle - 1);
        const std::string what = op + " on " + where;
        std::vector<std::string> calls;

        if (op == "wait" || op == "poll") {
            const bool to_nonblocking = op == "poll";
            calls.push_back("fcntl " + where + " F_GETFL");
            const bool changed = o.calls.size() == 3;
            if (changed) {
                const bool sets_nonblocking = o.calls[1].find("O_NONBLOCK") != std::string::npos;
                EXPECT_RULE(
                    o.calls[1].starts_with("fcntl " + where + " F_SETFL ") && sets_nonblocking == to_nonblocking,
                    "mode change", what + ": " + joined(o.calls));
                // The F_SETFL record is taken over as it stands, because its flags are not
                // predicted, just checked above for O_NONBLOCK. The comparison below then settles
                // the number and order of the calls.
                calls.push_back(o.calls[1]);
            }
            // nonblocking in this condition asks whether the mode is known, not what it is; the
            // star reads the value. A new registration starts out blocking, so a wait makes two
            // calls, a first poll three and a second poll two again.
            if (h.live != nullptr && h.live->nonblocking && !d_.flag_faults) {
                EXPECT_RULE(changed == (*h.live->nonblocking != to_nonblocking), "mode changed only when needed",
                            what + ": " + joined(o.calls));
            }
            calls.push_back("read " + where + " 1");
            EXPECT_RULE(o.calls == calls, "event calls", what + ": " + joined(o.calls) + " want " + joined(calls));
            if (h.live != nullptr) {
                if (d_.flag_faults)
                    h.live->nonblocking.reset();
                else
                    h.live->nonblocking = to_nonblocking;
            }
            const bool ok = r == 1 || r == WATCHDOG_ERR_BADFD || r == WATCHDOG_ERR_MISC || (r == 0 && op == "poll");
            EXPECT_RULE(ok, "event code", what + " gave " + std::to_string(r));
            if (r == 0) EXPECT_RULE(o.error == EAGAIN, "poll's 0 is EAGAIN", what);
            if (r == WATCHDOG_ERR_BADFD) EXPECT_RULE(o.error == EBADF, "-2 is EBADF", what);
            // EAGAIN splits the two operations: for a poll it means no event and must come back as
            // 0, while a wait may meet it through a fault and then reports -4.
            if (r == WATCHDOG_ERR_MISC)
                EXPECT_RULE(o.error != EBADF && (op == "wait" || o.error != EAGAIN), "-4 is any other errno", what);
            if (h.live == nullptr) EXPECT_RULE(r == WATCHDOG_ERR_BADFD, "closed descriptor", what);
            common_rules(what.c_str(), o, 0);
            return;
        }

        const std::string command = op == "settimeout" ? "timeout " + std::to_string(timeout) : op;
        calls.push_back(write_of(where, command));
        // A release whose write failed makes no close and keeps its slot, so a later step can use
        // the handle again, and finish closes it if it is still held then.
        const bool released = op == "release" && r == WATCHDOG_OK;
        if (released) calls.push_back("close " + where);
        EXPECT_RULE(o.calls == calls, "write calls", what + ": " + joined(o.calls) + " want " + joined(calls));
        EXPECT_RULE(r == WATCHDOG_OK || r == WATCHDOG_ERR_BADFD || r == WATCHDOG_ERR_MISC, "write code",
                    what + " gave " + std::to_string(r));
        if (r == WATCHDOG_ERR_BADFD) EXPECT_RULE(o.error == EBADF, "-2 is EBADF", what);
        if (r == WATCHDOG_ERR_MISC) EXPECT_RULE(o.error != EBADF, "-4 is any other errno", what);
        if (h.live == nullptr) {
            EXPECT_RULE(r == WATCHDOG_ERR_BADFD, "closed descriptor", what);
            common_rules(what.c_str(), o, 0);
            return;
        }
        if (r == WATCHDOG_OK) expected_[h.live->connection - 1].delivered.push_back(command);
        common_rules(what.c_str(), o, released ? -1 : 0);
        // Frees the slot. Left set, finish would close a descriptor that the library has closed
        // already.
        if (released) h.live->handle = 0;
    }

    const decoded_setup &d_;
    emulator::session session_;
    std::array<slot, 4> slots_{};
    std::vector<connection_expectation> expected_;
};

}  // namespace

extern "C" const char *revozavoz_fuzz_unavailable() { return emulator::unavailable_reason().c_str(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Aborting rather than returning 0 keeps a run in which nothing was tested from looking like a
    // pass.
    if (!emulator::unavailable_reason().empty()) {
        std::fprintf(stderr, "library_operations: the emulator cannot run here: %s\n",
                     emulator::unavailable_reason().c_str());
        std::abort();
    }
    input in(data, size);
    const decoded_setup setup = decode_setup(in);
    harness h(setup);
    // At most 32 steps. Whether input is left is looked at between steps, so the last one may run
    // off the end and read zeros. finish runs even when no step did.
    for (int steps = 0; steps < 32 && !in.empty(); ++steps) h.step(in);
    h.finish();
    return 0;
}
