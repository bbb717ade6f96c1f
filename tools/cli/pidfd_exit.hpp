// How a process that is not our child ended, from a pidfd held while it ran.
#pragma once

#include <optional>

namespace revozavoz::cli {

struct pidfd_exit {
    enum class state { known, not_yet, unsupported } what;
    int wait_status = 0;  // as waitpid(2) gives it, when known
};

// The kernel keeps the status of a process for the pidfds opened on it and
// tells it once the process's parent has reaped it (PIDFD_INFO_EXIT, since
// Linux 6.15); an older kernel says unsupported.
pidfd_exit exit_of(int pidfd);

}  // namespace revozavoz::cli
