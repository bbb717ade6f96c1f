// The peer a service would otherwise notify: a datagram socket that
// sd_notify(0, "WATCHDOG=1") reaches through NOTIFY_SOCKET, drained by a
// thread the way a service manager would, so the sender never blocks.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace revozavoz_bench {

class notify_peer {
public:
    // An abstract name: nothing on disk to clean up.
    notify_peer()
        : name_("revozavoz-bench-" + std::to_string(getpid())), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        const socklen_t length = fill(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0) return;
        // Set before any benchmark thread exists.
        setenv("NOTIFY_SOCKET", ("@" + name_).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        drain_ = std::thread([fd = fd_] {
            char datagram[64];
            // An empty datagram from the destructor ends the drain.
            while (recv(fd, datagram, sizeof datagram, 0) > 0) {
            }
        });
    }
    ~notify_peer() {
        if (drain_.joinable()) {
            const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            const socklen_t length = fill(address);
            sendto(sender, "", 0, 0, reinterpret_cast<sockaddr *>(&address), length);
            close(sender);
            drain_.join();
        }
        unsetenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): after the benchmarks' threads
        if (fd_ >= 0) close(fd_);
    }
    bool ready() const { return drain_.joinable(); }
    notify_peer(const notify_peer &) = delete;
    notify_peer &operator=(const notify_peer &) = delete;

private:
    socklen_t fill(sockaddr_un &address) const {
        address.sun_family = AF_UNIX;
        name_.copy(address.sun_path + 1, sizeof address.sun_path - 2);
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    }

    std::string name_;
    int fd_ = -1;
    std::thread drain_;
};

}  // namespace revozavoz_bench
