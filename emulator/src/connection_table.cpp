/*
 * Keeps the descriptors handed out in a vector sorted by inode, so a lookup is a binary search
 * under the mutex. Both ways of adding go through insert and both ways of removing through erase,
 * and each of these publishes the new size to the atomic that empty() reads without the lock.
 */
#include "connection_table.hpp"

#include <algorithm>

namespace revozavoz::emulator {

connection_table::connection_table(std::size_t capacity, bool may_grow) : may_grow_(may_grow) {
    entries_.reserve(capacity);
}

bool connection_table::full() const {
    const std::lock_guard lock(mutex_);
    // insert does not check for room itself: at size equal to capacity it would reallocate, so a
    // caller that must not allocate asks here first.
    return !may_grow_ && entries_.size() == entries_.capacity();
}

connection_id connection_table::add(std::uint64_t inode, int access) {
    const std::lock_guard lock(mutex_);
    return insert({inode, ++last_id_, access});
}

void connection_table::add_path_handle(std::uint64_t inode) {
    const std::lock_guard lock(mutex_);
    insert({inode, path_handle_id, path_access});
}

connection_id connection_table::insert(const entry &added) {
    entries_.insert(std::upper_bound(entries_.begin(), entries_.end(), added,
                                     [](const entry &a, const entry &b) { return a.inode < b.inode; }),
                    added);
    size_.store(entries_.size(), std::memory_order_release);
    return added.id;
}

std::optional<connection_table::entry> connection_table::find(std::uint64_t inode) const {
    const std::lock_guard lock(mutex_);
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), inode,
                                        [](const entry &e, std::uint64_t key) { return e.inode < key; });
    if (found == entries_.end() || found->inode != inode) return std::nullopt;
    return *found;
}

void connection_table::withdraw(connection_id id) {
    const std::lock_guard lock(mutex_);
    erase(id);
    // Only the newest id can be taken back: with last_id_ at 7, withdrawing 7 makes the next add
    // return 7 again, while withdrawing 5 leaves the counter alone.
    if (id == last_id_) --last_id_;
}

void connection_table::forget(connection_id id) {
    const std::lock_guard lock(mutex_);
    erase(id);
}

void connection_table::erase(connection_id id) {
    std::erase_if(entries_, [id](const entry &e) { return e.id == id; });
    size_.store(entries_.size(), std::memory_order_release);
}

}  // namespace revozavoz::emulator
