// The one rule for every open: by the identity of what a path resolved to,
// it is the emulated device, a real watchdog that must not be reached, or
// none of ours.
#pragma once

#include "emulator/watchdog_nodes.hpp"
#include "target_path.hpp"

#include <string>
#include <vector>

namespace revozavoz::emulator {

class node_guard {
public:
    // Examines /dev and the nodes as this process sees them.
    explicit node_guard(watchdog_set watchdogs);

    // A placeholder that covers nodes()[index] where the program runs.
    void add_placeholder(std::size_t index, file_identity placeholder);

    enum class kind { emulated, refused, other };
    struct judgement {
        kind what = kind::other;
        const char *reason = nullptr;  // refused: why
    };
    judgement judge(const walk_result &walk) const;
    // The reason when rdev is a watchdog's device number (known at the
    // start, or of the watchdog class now).
    const char *protected_number(dev_t rdev) const;

    const std::vector<watchdog_node> &nodes() const { return nodes_; }

private:
    struct marked {
        file_identity identity;
        std::string reason;
    };
    std::vector<watchdog_node> nodes_;
    file_identity dev_directory_;
    std::vector<file_identity> emulated_;
    std::vector<marked> marked_;
    std::vector<watchdog_number> numbers_;
};

}  // namespace revozavoz::emulator
