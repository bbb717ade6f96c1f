// The core both hosts share, one way through for every call: receive it,
// classify it (syscall_classes), decode it (call_decoder), judge it (the
// path calls, the descriptor calls, the device open) into an answer, and
// send that once (answer.hpp). Nothing here allocates once constructed,
// unless the connection table may grow (cross-process only).
#pragma once

#include "answer.hpp"
#include "call_text.hpp"
#include "callers.hpp"
#include "connection_table.hpp"
#include "descriptor_range.hpp"
#include "emulator/device.hpp"
#include "node_guard.hpp"
#include "seccomp_listener.hpp"
#include "syscall_classes.hpp"
#include "target_path.hpp"
#include "wake_up_policy.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>

namespace revozavoz::emulator {

// Sees every call while it wants to (in-process only).
class call_recorder {
public:
    virtual ~call_recorder() = default;
    virtual bool recording() const = 0;
    virtual void record(const call_facts &call) = 0;
    virtual void marker(bool begin, std::uint64_t sequence) = 0;
};

// One call as received, with what was found out about it before it is
// judged: the look at the queue and, for a call on a descriptor, the
// descriptor and the bytes written. Made by one supervisor, served by it or
// by another of the same listener.
class received_call {
public:
    using clock = std::chrono::steady_clock;
    // The clock was read before the receive; when more_pending is false,
    // every call made before then had been received with this one.
    clock::time_point checked;
    bool more_pending = false;

private:
    friend class supervisor;
    struct gathering {
        call_facts facts;
        std::optional<connection_table::entry> device;
        pid_t pid = 0;
        int status_flags = -1;
        int refusal = 0;
        bool judged = true;  // false: the kernel refuses the write by itself
        bool flags_asked = false;
    };
    seccomp_notif notification_{};
    route route_ = route::other;  // a marker only where the receiving supervisor has a recorder
    bool caller_gone_ = false;
    gathering gathering_;  // route descriptor
    std::array<std::byte, max_write_shown> bytes_;
};

class supervisor {
public:
    // connection_capacity: table slots made up front; with may_grow false an
    // open beyond them fails with ENFILE instead of allocating.
    // watchdogs: the real ones, which no open may reach.
    // deliver_writes: a write the model lets through reaches the driver end
    // as a record; otherwise it is answered as done, and nothing is sent.
    // known_threads: callers kept (see callers.hpp).
    supervisor(device_model &model, call_recorder *recorder, std::size_t connection_capacity, bool may_grow,
               watchdog_set watchdogs, bool deliver_writes = true, std::size_t known_threads = 64);
    ~supervisor();
    // One that serves the listener of served on a thread of its own: it
    // shares served's model, table, guard, wake-up policy and listener, and
    // keeps its own buffers, callers and walk.
    supervisor(supervisor &served, std::size_t known_threads);
    supervisor(const supervisor &) = delete;
    supervisor &operator=(const supervisor &) = delete;

    // Asks for synchronous wake-ups where the kernel has them (Linux 6.6),
    // for as long as the calls come one at a time.
    void attach(int listener);
    int listener() const { return listener_; }

    enum class outcome { answered, nothing_pending, target_gone, failed };
    // pending: see receive_notification.
    outcome serve_one(bool pending = false);
    // After a call was received: whether another was waiting once it had
    // been. When not, every call made before then has been answered.
    bool more_pending() const { return more_pending_; }
    // Serves until nothing is pending, at most limit notifications: how
    // many. pending: the listener has just reported POLLIN.
    std::size_t serve_pending(std::size_t limit, bool pending);

    // serve_one in two steps, which may run on two supervisors of one
    // listener: receive a call and find out what it concerns, then judge and
    // answer it. answered from receive: there is a call to serve (or its
    // caller has gone since, which serve_received then finds). Only a
    // supervisor without a recorder receives for another. look false: no
    // look at the queue (into.more_pending is then true, proving nothing).
    // interruptible_by: signals let through for the wait in the kernel
    // alone, blocked on entry and again on return.
    outcome receive(received_call &into, bool pending, bool look = true, const sigset_t *interruptible_by = nullptr);
    outcome serve_received(const received_call &call);
    // serve_received in its two steps, for one of several serving threads:
    // the judgement, the one that may reach the model, and the answer. An
    // answer that owes_follow_up reaches the model again once it is sent
    // (an open's connection, a refusal).
    answer judge_received(const received_call &call);
    bool owes_follow_up() const { return owed_.opened.has_value() || owed_.refused.has_value(); }
    outcome answer_judged(const received_call &call, const answer &reply);

    // The connection's client ends are all closed: its slot may be reused.
    void forget(connection_id id);

    node_guard &guard() { return *guard_; }

private:
    using connection_entry = connection_table::entry;
    using gathering = received_call::gathering;

    static constexpr std::size_t path_capacity = PATH_MAX;

    // An open answered with a descriptor, finished once the answer has gone.
    struct opening {
        connection_id id;
        int driver;
        int client;
        open_request request;
    };
    // What is owed once the caller has its answer.
    struct follow_up {
        std::optional<opening> opened;
        int copy = -1;                   // a copy of the caller's descriptor, handed back at another number
        pid_t copy_of = 0;               // its caller: closing a FUSE file's copy asks its server
        std::optional<refusal> refused;  // pid filled in then
    };

    answer judge(const received_call &call);
    // A descriptor answer, at its number in the range.
    delivery send_placed(const seccomp_notif &notification, answer reply);
    // Finishes what the answer began, on what its delivery found.
    void settle(const delivery &delivered);

    // path_calls.cpp
    answer judge_path_call(const seccomp_notif &notification);
    answer judge_other_route(const seccomp_notif &notification);
    node_guard::judgement judge_resolution() const;
    answer refuse(const seccomp_notif &notification, const call_facts &facts, int error, const char *reason);

    // status_answers.cpp
    answer device_status(const seccomp_notif &notification, const call_facts &facts, std::uint64_t buffer);
    answer descriptor_status(const seccomp_notif &notification, bool statx, std::uint64_t buffer);
    answer status_answer(const seccomp_notif &notification, const node_status &node, call_kind kind, int flags,
                         std::uint64_t buffer);

    // device_open.cpp
    answer open_device(const seccomp_notif &notification, const call_facts &facts);
    answer open_path_handle(const call_facts &facts);
    bool make_path_handle();
    answer open_failed(const open_request &request, int error);
    void finish_open(const opening &opened, const delivery &delivered);

    // descriptor_calls.cpp
    // False: the caller has gone, and nothing is left to answer.
    bool gather_descriptor_call(const seccomp_notif &notification, gathering &found, std::byte *bytes);
    answer judge_descriptor_call(const seccomp_notif &notification, const gathering &found);
    answer path_handle_call(const seccomp_notif &notification, const gathering &found);
    answer short_write(const seccomp_notif &notification, const call_facts &facts, std::size_t count);
    int judge_transfer(const seccomp_notif &notification);
    int judge_aio_submit(const seccomp_notif &notification);
    bool passes_device(const seccomp_notif &notification);
    std::optional<answer> judge_copy(const seccomp_notif &notification, const gathering &found);
    // status_flags: when not null, gets the descriptor's F_GETFL, taken from
    // the same copy (-1 when there is none). proven: see
    // caller_cache::copy_descriptor.
    std::optional<connection_entry> device_of(pid_t tid, int fd, pid_t &pid, int *status_flags = nullptr,
                                              bool *proven = nullptr);

    void record(const call_facts &facts);
    bool valid(const seccomp_notif &notification) const { return notification_valid(listener_, notification.id); }

    device_model &model_;
    call_recorder *recorder_;
    bool deliver_writes_;
    std::shared_ptr<wake_up_policy> wake_ups_;
    int listener_ = -1;
    bool more_pending_ = false;
    std::shared_ptr<connection_table> connections_;
    std::shared_ptr<descriptor_range> range_;  // shared like the table: one lock for every install
    caller_cache callers_;
    notification_buffers buffers_;
    std::unique_ptr<char[]> path_;  // as passed
    // Shared with a supervisor that receives for this one: no supervisor of
    // a listener ever judges an open by a guard that knows no real node.
    std::shared_ptr<node_guard> guard_;
    target_walk walk_;
    walk_result resolution_;
    int path_handle_ = -1;  // what an O_PATH open of the emulated node gets (made at the first)
    dev_t userfaultfd_ = 0;
    follow_up owed_;
    std::unique_ptr<received_call> own_;  // what serve_one receives into
};

// Called on the in-process supervisor thread right before it serves (true)
// and right after (false); the test that proves it allocates nothing sets it.
inline std::atomic<void (*)(bool serving)> supervisor_thread_hook{nullptr};

}  // namespace revozavoz::emulator
