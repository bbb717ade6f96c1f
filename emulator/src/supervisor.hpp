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

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace revozavoz::emulator {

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
    supervisor(const supervisor &) = delete;
    supervisor &operator=(const supervisor &) = delete;

    // Asks for synchronous wake-ups where the kernel has them (Linux 6.6),
    // for as long as the calls come one at a time.
    void attach(int listener);

    enum class outcome { answered, nothing_pending, target_gone, failed };
    // pending: see receive_notification.
    outcome serve_one(bool pending = false);
    // After a call was received: whether another was waiting once it had
    // been. When not, every call made before then has been answered.
    bool more_pending() const { return more_pending_; }
    // Serves until nothing is pending, at most limit notifications: how
    // many. pending: the listener has just reported POLLIN.
    std::size_t serve_pending(std::size_t limit, bool pending);

    // The connection's client ends are all closed: its slot may be reused.
    void forget(connection_id id);

    node_guard &guard() { return guard_; }

private:
    // Kept in inode order.
    struct connection_entry {
        std::uint64_t inode;
        connection_id id;
        int access;  // O_RDONLY, O_WRONLY or O_RDWR, as opened
    };

    void handle_path_call(const seccomp_notif &notification);
    void handle_descriptor_call(const seccomp_notif &notification);
    void answer_device_status(const seccomp_notif &notification, const call_facts &facts, std::uint64_t buffer);
    void answer_descriptor_status(const seccomp_notif &notification, bool statx, std::uint64_t buffer);
    void answer_status(const seccomp_notif &notification, const node_status &node, call_kind kind, int flags,
                       std::uint64_t buffer);
    void answer_device_open(const seccomp_notif &notification, const call_facts &facts);
    void answer_path_handle(const seccomp_notif &notification, const call_facts &facts);
    void refuse(const seccomp_notif &notification, const call_facts &facts, int error, const char *reason);
    void handle_other_route(const seccomp_notif &notification);
    void answer_short_write(const seccomp_notif &notification, const call_facts &facts, std::size_t count);
    bool gather_write_bytes(const seccomp_notif &notification, call_facts &facts);
    int judge_transfer(const seccomp_notif &notification);
    int judge_aio_submit(const seccomp_notif &notification);
    // status_flags: when not null, gets the descriptor's F_GETFL, taken from
    // the same copy (-1 when there is none). proven: see
    // caller_cache::copy_descriptor.
    const connection_entry *device_of(pid_t tid, int fd, pid_t &pid, int *status_flags = nullptr,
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
    bool may_grow_;
    bool deliver_writes_;
    int listener_ = -1;
    bool target_gone_ = false;
    bool more_pending_ = false;
    bool handing_over_ = false;
    bool handing_over_supported_ = true;
    std::uint32_t quiet_answers_ = 0;  // in a row, with no other call waiting
    connection_id last_id_ = 0;
    std::vector<connection_entry> connections_;
    caller_cache callers_;
    notification_buffers buffers_;
    std::unique_ptr<char[]> path_;  // as passed
    node_guard guard_;
    target_walk walk_;
    walk_result resolution_;
    int stand_in_ = -1;  // what an O_PATH open of the emulated node gets when no node exists
    std::unique_ptr<std::byte[]> written_;
};

// Called on the in-process supervisor thread right before it serves (true)
// and right after (false); the test that proves it allocates nothing sets it.
inline std::atomic<void (*)(bool serving)> supervisor_thread_hook{nullptr};

}  // namespace revozavoz::emulator
