#include "log_buffer.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace revozavoz::cli {

log_buffer::log_buffer() {
    // O_NONBLOCK on descriptor 2 itself would reach the program too, which
    // shares its open file; a pipe or terminal opened anew does not.
    struct stat status {};
    if (fstat(STDERR_FILENO, &status) != 0) {
        fd_ = -1;
        return;
    }
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        const int reopened = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (reopened >= 0) {
            fd_ = reopened;
            own_fd_ = true;
        }
    }
}

log_buffer::~log_buffer() {
    if (own_fd_) close(fd_);
}

void log_buffer::line(std::string_view text) {
    if (fd_ < 0) return;
    if (pending_.size() + text.size() + 1 > capacity) {
        ++dropped_;
        return;
    }
    pending_.append(text);
    pending_ += '\n';
    flush();
}

void log_buffer::flush() {
    while (fd_ >= 0 && !pending_.empty()) {
        // Whatever the descriptor, it is asked first, so a blocking one
        // (a socket, a descriptor that could not be opened anew) is written
        // only when it has room.
        if (!own_fd_) {
            pollfd room{fd_, POLLOUT, 0};
            if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) return;
        }
        const std::size_t most = own_fd_ ? pending_.size() : std::min<std::size_t>(pending_.size(), PIPE_BUF);
        const ssize_t written = write(fd_, pending_.data(), most);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A reader that has gone away never comes back.
            if (written < 0 && errno != EAGAIN) pending_.clear();
            return;
        }
        pending_.erase(0, static_cast<std::size_t>(written));
        if (pending_.empty() && dropped_ > 0) {
            pending_ =
                "revozavoz: run: " + std::to_string(dropped_) + " log line(s) dropped while standard error was full\n";
            dropped_ = 0;
        }
    }
}

void log_buffer::drain(int limit_ms) {
    constexpr int step_ms = 10;
    for (int waited = 0; pending() && waited < limit_ms; waited += step_ms) {
        flush();
        if (!pending()) return;
        pollfd room{fd_, POLLOUT, 0};
        poll(&room, 1, step_ms);
    }
}

}  // namespace revozavoz::cli
