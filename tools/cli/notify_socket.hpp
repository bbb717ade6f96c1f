// The datagram sockets of the sd_notify protocol: the one the program sends
// to, and the one of a service manager above the bridge.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

namespace revozavoz::cli {

// A socket in a directory of its own under $TMPDIR or /tmp, both removed when
// it is destroyed. The directory belongs to the bridge's user and no one
// else may write to it (0755), so no other user can replace or remove the
// socket; the socket itself (0666) lets any process connect, so a daemon that
// has dropped privileges still reaches it. Who may send is decided by the
// sender's credentials, which SO_PASSCRED attaches to each datagram.
class private_socket {
public:
    private_socket() = default;
    private_socket(const private_socket &) = delete;
    private_socket &operator=(const private_socket &) = delete;
    ~private_socket();
    bool open(std::string &problem);
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::string directory_;
    std::string path_;
};

// The socket named by NOTIFY_SOCKET when the bridge started, if any: a path,
// or an abstract name written with a leading '@'.
class manager_socket {
public:
    manager_socket() = default;
    manager_socket(const manager_socket &) = delete;
    manager_socket &operator=(const manager_socket &) = delete;
    ~manager_socket();
    // False with problem set when NOTIFY_SOCKET is set but unusable.
    bool open_from_environment(std::string &problem);
    bool present() const { return fd_ >= 0; }

    enum class outcome { sent, kept, failed };
    // Sends text (assignments joined by "\n") without waiting. While the
    // manager's socket is full, what it says is kept for retry(): STATUS=
    // and EXTEND_TIMEOUT_USEC= only as their latest value, everything else
    // (READY=1, STOPPING=1 ...) as it came. failed: errno says why.
    outcome tell(std::string_view text);
    // Sends what was kept, as far as the socket takes it; kept while some is left.
    outcome retry();
    bool backlogged() const { return !kept_.empty() || !status_.empty() || !extend_.empty(); }

private:
    static constexpr std::size_t most_kept = 256;
    bool send(std::string_view text) const;
    void keep(std::string_view text);

    int fd_ = -1;
    std::deque<std::string> kept_;
    std::string status_;
    std::string extend_;
    sockaddr_un address_{};
    socklen_t length_ = 0;
};

}  // namespace revozavoz::cli
