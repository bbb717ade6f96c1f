// The datagram sockets of the sd_notify protocol: the one the program sends
// to, and the one of a service manager above the bridge.
#pragma once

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
    // One datagram; false with errno set when it cannot be sent.
    bool send(std::string_view text) const;

private:
    int fd_ = -1;
    sockaddr_un address_{};
    socklen_t length_ = 0;
};

}  // namespace revozavoz::cli
