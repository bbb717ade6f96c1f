// The device descriptors handed out, by the inode of their client end.
// Shared by the supervisors of one listener: one may receive and look into
// calls on a thread of its own while another answers them.
#pragma once

#include "emulator/device.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace revozavoz::emulator {

// The access of a connection that is an O_PATH handle of the node.
inline constexpr int path_access = O_PATH;
inline constexpr connection_id path_handle_id = std::numeric_limits<connection_id>::max();

inline bool may_write(int access) { return access == O_WRONLY || access == O_RDWR; }
inline bool may_read(int access) { return access == O_RDONLY || access == O_RDWR; }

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

}  // namespace revozavoz::emulator
