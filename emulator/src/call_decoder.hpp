// A call's arguments as facts: which variant of stat or open it is, where
// its path and status buffer lie, and what a write carries. Reads of the
// caller's memory made here must be followed by a check that the call
// still waits (notification_valid) before anything is decided on them.
#pragma once

#include "call_text.hpp"
#include "target_path.hpp"

#include <cstddef>
#include <cstdint>
#include <linux/seccomp.h>
#include <sys/types.h>

namespace revozavoz::emulator {

// Arrays of the caller's (a write's pieces, an aio batch) are read this
// many entries at a time.
inline constexpr std::size_t max_pieces_per_read = 64;

inline pid_t caller_of(const seccomp_notif &notification) { return static_cast<pid_t>(notification.pid); }

inline call_facts facts_of(call_kind kind, long nr, int fd) {
    call_facts facts;
    facts.kind = kind;
    facts.nr = nr;
    facts.fd = fd;
    return facts;
}

// A call of the stat or open family, as its variant passes it.
struct path_call {
    call_facts facts;
    std::uint64_t path_address = 0;
    std::uint64_t buffer = 0;  // where a stat's status goes
    bool empty_path_allowed = false;
    walk_rules rules;
    bool known = true;  // false: no call of the family
    int error = 0;      // the arguments themselves fail (openat2's open_how): the errno
};
path_call decode_path_call(const seccomp_notif &notification);

// The kind of a call on a descriptor, and what it asks for.
call_facts decode_descriptor_call(const seccomp_data &data);

// Reads the bytes a write carries into out (up to max_write_shown of them)
// and counts its whole length. False when the kernel refuses the write by
// itself (more pieces than IOV_MAX), so that no model is asked.
bool read_write_bytes(pid_t tid, const seccomp_data &data, call_facts &facts, std::byte *out);

}  // namespace revozavoz::emulator
