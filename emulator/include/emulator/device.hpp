// What the emulated "/dev/watchdog" is, and the decisions a driver model makes
// about the calls that reach it. Shared by the in-process host (session.hpp)
// and the cross-process host (process_host.hpp).
#pragma once

#include "revozavoz/device_facts.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <sys/types.h>

namespace revozavoz::emulator {

using revozavoz::device_path;
// The emulator's own name for the misc major.
inline constexpr unsigned misc_major = misc_device_major;
inline constexpr unsigned default_major = 240;

// Bytes of one write that a model is shown; longer writes are cut here (the
// full requested length is passed along too). Larger than any command.
inline constexpr std::size_t max_write_shown = 4096;

enum class node_kind {
    char_device,             // S_IFCHR, of any major (misc_major included)
    block_device,            // S_IFBLK
    fifo,                    // S_IFIFO
    regular_file,            // S_IFREG
    directory,               // S_IFDIR
    missing,                 // ENOENT
    symlink_to_char_device,  // lstat: S_IFLNK; stat and open follow it to a char device
};

struct node_status {
    node_kind kind = node_kind::char_device;
    unsigned major = default_major;  // of st_rdev, for device nodes and the link's target
    unsigned minor = 0;
    mode_t permissions = 0600;
};

// The calls on a device descriptor that a fault or a model can decide.
enum class op { open, write, read, get_flags, set_flags, close };

// The answer to a call: go ahead (the kernel performs it on the socket), fail
// with an errno (1..4095), or, for writes, deliver only the first bytes.
struct verdict {
    int error = 0;
    std::size_t deliver_at_most = std::numeric_limits<std::size_t>::max();

    static constexpr verdict proceed() { return {}; }
    static constexpr verdict fail(int error) { return {error}; }
    static constexpr verdict short_write(std::size_t bytes) { return {0, bytes}; }
    constexpr bool fails() const { return error != 0; }
};

// 1 for the first accepted open, 2 for the next, and so on.
using connection_id = unsigned;

struct open_request {
    pid_t tid;  // thread that called open
    pid_t pid;  // its process (thread group)
    int flags;  // as passed, O_CLOEXEC and O_NONBLOCK included
};

struct new_connection {
    connection_id id;
    pid_t tid;
    pid_t pid;
    int flags;       // the open's flags
    int driver_end;  // SOCK_SEQPACKET, close-on-exec; the model owns it and must close it
};

struct write_request {
    connection_id connection;
    pid_t tid;
    pid_t pid;
    std::span<const std::byte> bytes;  // at most max_write_shown of them
    std::size_t length;                // as requested by the writer
};

struct device_call {
    connection_id connection;
    pid_t tid;
    op call;  // read, get_flags, set_flags or close
};

// An open (or mknod) that would have reached a real watchdog, refused.
struct refusal {
    pid_t tid;
    pid_t pid;
    const char *path;    // as the caller passed it
    const char *reason;  // what it would have reached
    int error;           // what the caller got
};

// A call whose memory did not come within the deadline: its process was
// killed (see spawn_options::memory_deadline).
struct memory_stall {
    pid_t tid;
    pid_t pid;
    const char *call;  // its name, or null when unknown
};

// The driver behind the node. The core asks it and acts on the answer:
// each call goes down once and comes back with it, while the caller waits,
// so an implementation answers from what it holds and never waits on or
// serves its host's other events. In the in-process host these run on the
// supervisor thread while a target thread waits: an implementation there
// must not allocate or take a lock. In the cross-process host they may run
// on one of its serving threads, one at a time, under the lock of
// process_host::lock_of_model(), and in the order the calls were made.
class device_model {
public:
    virtual ~device_model() = default;
    // Asked for every status query and open of the device path.
    virtual node_status node() = 0;
    // Asked for an open of a node that can be opened: 0 accepts, an errno refuses.
    virtual int accept_open(const open_request &request) = 0;
    // The open was accepted and the client now holds its end.
    virtual void connected(const new_connection &connection) = 0;
    virtual verdict device_write(const write_request &request) = 0;
    // Only the in-process host sees these: its filter traps every call.
    virtual verdict device_other(const device_call &) { return verdict::proceed(); }
    // An accepted open that the emulator itself could not serve (no socket
    // pair, no descriptor left in the target, a full table): the caller got
    // error. Called where the model may not allocate, as the others are.
    virtual void open_failed(const open_request &, int /*error*/) {}
    // Told of every refusal, after the caller has its answer.
    virtual void refused(const refusal &) {}
    // Told on the owner's thread once the host has killed the process.
    virtual void memory_stalled(const memory_stall &) {}
    // Where several threads serve (spawn_options::serving_threads): the
    // queue was seen empty, and every call made before this time has been
    // judged. Told under the host's model lock, right after a judgement.
    virtual void queue_empty_at(std::chrono::steady_clock::time_point) {}
};

// Empty when the emulator can run here; otherwise why not (kernel too old,
// seccomp unavailable, already under a listener, valgrind, qemu-user).
// Probes once per process.
const std::string &unavailable_reason();

}  // namespace revozavoz::emulator
