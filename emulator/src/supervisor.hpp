// The core both hosts share: takes one notification from the listener, works
// out what the call is and whether it concerns the emulated device, asks the
// model, and answers. Nothing here allocates once constructed, unless the
// connection table may grow (cross-process only).
#pragma once

#include "call_text.hpp"
#include "callers.hpp"
#include "emulator/device.hpp"
#include "node_guard.hpp"
#include "seccomp_listener.hpp"
#include "target_path.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace revozavoz::emulator {

// The access of a connection that is an O_PATH handle of the node.
inline constexpr int path_access = O_PATH;
inline constexpr connection_id path_handle_id = std::numeric_limits<connection_id>::max();

// Job markers of the in-process host: ioctl(-1, marker_begin, sequence) and
// ioctl(-1, marker_end, sequence), answered with 0 and never reaching the kernel.
inline constexpr unsigned long marker_begin = 0x52565a01;
inline constexpr unsigned long marker_end = 0x52565a02;

// Answers in a row that found no other call waiting before synchronous
// wake-ups are asked for again: a short lull under load is not a quiet time.
inline constexpr std::uint32_t quiet_answers_before_handing_over = 8;

// Sees every call while it wants to (in-process only).
class call_recorder {
public:
    virtual ~call_recorder() = default;
    virtual bool recording() const = 0;
    virtual void record(const call_facts &call) = 0;
    virtual void marker(bool begin, std::uint64_t sequence) = 0;
};

// The device descriptors handed out, by the inode of their client end.
// Shared by the supervisors of one listener: one may receive and look into
// calls on a thread of its own while another answers them.
class connection_table {
public:
    struct entry {
        std::uint64_t inode;
        connection_id id;
        int access;  // O_RDONLY, O_WRONLY or O_RDWR, as opened; path_access: an O_PATH handle
    };
    // With may_grow false the table never allocates past capacity: full()
    // says when an open must fail instead.
    connection_table(std::size_t capacity, bool may_grow);

    // Without the lock: an add made before a descriptor was handed out is
    // seen by whoever receives a call on it.
    bool empty() const { return size_.load(std::memory_order_acquire) == 0; }
    bool full() const;
    // The new connection's id.
    connection_id add(std::uint64_t inode, int access);
    // An O_PATH handle of the node, known by path_handle_id: no connection.
    void add_path_handle(std::uint64_t inode);
    std::optional<entry> find(std::uint64_t inode) const;
    // The connection was never handed out: its id is given to the next.
    void withdraw(connection_id id);
    void forget(connection_id id);

private:
    connection_id insert(const entry &added);  // under mutex_
    void erase(connection_id id);              // under mutex_

    mutable std::mutex mutex_;
    std::vector<entry> entries_;  // in inode order
    std::atomic<std::size_t> size_{0};
    connection_id last_id_ = 0;
    bool may_grow_;
};

// What the supervisor that receives keeps of the listener; receiving moves
// between supervisors, and this moves with it.
struct listener_state {
    bool handing_over = false;
    bool handing_over_supported = true;
    std::uint32_t quiet_answers = 0;  // in a row, with no other call waiting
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

    // Which handling the call takes; a marker only where the receiving
    // supervisor has a recorder.
    enum class route { marker, refused, path, other_route, descriptor, other };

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
    route route_ = route::other;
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
    // One that only receives and looks into calls for served to answer, on
    // a thread of its own; it shares served's table, guard and listener.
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
    // supervisor without a recorder receives for another.
    outcome receive(received_call &into, bool pending);
    outcome serve_received(const received_call &call);

    // The connection's client ends are all closed: its slot may be reused.
    void forget(connection_id id);

    node_guard &guard() { return *guard_; }

private:
    using connection_entry = connection_table::entry;
    using gathering = received_call::gathering;

    void handle_path_call(const seccomp_notif &notification);
    // False: the caller has gone, and nothing is left to answer.
    bool gather_descriptor_call(const seccomp_notif &notification, gathering &found, std::byte *bytes);
    void decide_descriptor_call(const seccomp_notif &notification, const gathering &found);
    void answer_device_status(const seccomp_notif &notification, const call_facts &facts, std::uint64_t buffer);
    void answer_descriptor_status(const seccomp_notif &notification, bool statx, std::uint64_t buffer);
    void answer_status(const seccomp_notif &notification, const node_status &node, call_kind kind, int flags,
                       std::uint64_t buffer);
    void answer_device_open(const seccomp_notif &notification, const call_facts &facts);
    void answer_path_handle(const seccomp_notif &notification, const call_facts &facts);
    bool make_path_handle();
    node_guard::judgement judge_resolution() const;
    void refuse(const seccomp_notif &notification, const call_facts &facts, int error, const char *reason);
    void handle_other_route(const seccomp_notif &notification);
    void answer_short_write(const seccomp_notif &notification, const call_facts &facts, std::size_t count);
    bool gather_write_bytes(const seccomp_notif &notification, call_facts &facts, std::byte *out);
    int judge_transfer(const seccomp_notif &notification);
    int judge_aio_submit(const seccomp_notif &notification);
    // status_flags: when not null, gets the descriptor's F_GETFL, taken from
    // the same copy (-1 when there is none). proven: see
    // caller_cache::copy_descriptor.
    std::optional<connection_entry> device_of(pid_t tid, int fd, pid_t &pid, int *status_flags = nullptr,
                                              bool *proven = nullptr);
    void open_failed(const open_request &request, const seccomp_notif &notification, int error);
    void record(const call_facts &facts);
    void hand_over_by_load();
    bool valid(const seccomp_notif &notification) const { return notification_valid(listener_, notification.id); }
    void answer_continue(const seccomp_notif &notification);
    void answer_error(const seccomp_notif &notification, int error);
    void answer_value(const seccomp_notif &notification, std::int64_t value);

    device_model &model_;
    call_recorder *recorder_;
    bool deliver_writes_;
    std::shared_ptr<listener_state> listening_;
    int listener_ = -1;
    bool target_gone_ = false;
    bool more_pending_ = false;
    std::shared_ptr<connection_table> connections_;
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
    std::unique_ptr<received_call> own_;  // what serve_one receives into
};

// Called on the in-process supervisor thread right before it serves (true)
// and right after (false); the test that proves it allocates nothing sets it.
inline std::atomic<void (*)(bool serving)> supervisor_thread_hook{nullptr};

}  // namespace revozavoz::emulator
