/*
 * Creates the socket that the program notifies, and passes notifications on to a manager above.
 * private_socket::open() records its progress in directory_, fd_ and bound_, so that the
 * destructor can undo a partial set-up as well as a full one. manager_socket::tell() sends
 * directly while nothing waits; otherwise keep() stores the text and retry() works through the
 * backlog. Both judge a failed send() by errno, which must still be that of the send.
 */
#include "notify_socket.hpp"

#include "common/names.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace revozavoz::cli {

namespace {

constexpr mode_t directory_mode = 0755;
constexpr mode_t socket_mode = 0666;

}  // namespace

bool private_socket::open(std::string &problem) {
    const char *base = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): the bridge has one thread
    // An empty TMPDIR counts as unset. mkdtemp writes the name it chose over the X's, so pattern
    // is the real directory afterwards.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/revozavoz-run.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        problem = "cannot create a directory for the notification socket: " + tools::errno_message(errno);
        return false;
    }
    directory_ = pattern;
    path_ = directory_ + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= leaves room for the closing NUL: with the 108 bytes of Linux's sun_path, the longest
    // path is 107 characters.
    if (path_.size() >= sizeof address.sun_path) {
        problem = "the notification socket's path is too long: " + path_;
        return false;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        problem = "cannot create the notification socket: " + tools::errno_message(errno);
        return false;
    }
    // Separate from fd_, because a socket whose bind failed has no file of its own to unlink.
    bound_ = true;
    // The directory is still 0700 here, so no one else can have swapped the
    // socket for something else before these calls.
    if (setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || chmod(path_.c_str(), socket_mode) != 0 ||
        chmod(directory_.c_str(), directory_mode) != 0) {
        problem = "cannot prepare the notification socket: " + tools::errno_message(errno);
        return false;
    }
    return true;
}

private_socket::~private_socket() {
    if (fd_ >= 0) close(fd_);
    // The socket file goes first, as rmdir removes only an empty directory.
    if (bound_) unlink(path_.c_str());
    if (!directory_.empty()) rmdir(directory_.c_str());
}

bool manager_socket::open_from_environment(std::string &problem) {
    const char *name = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): the bridge has one thread
    // No manager is not an error: fd_ stays -1 and present() is false.
    if (name == nullptr || *name == '\0') return true;
    const std::size_t length = std::strlen(name);
    address_.sun_family = AF_UNIX;
    if (length >= sizeof address_.sun_path || (name[0] != '/' && name[0] != '@')) {
        problem = std::string("NOTIFY_SOCKET is neither an absolute path nor an abstract name: ") + name;
        return false;
    }
    std::memcpy(address_.sun_path, name, length);
    if (name[0] == '@') address_.sun_path[0] = '\0';
    // A path is counted with its NUL, an abstract name without one, since there each counted byte
    // is part of the name. After the 2 bytes of the family, "/run/x" gives 2 + 6 + 1 = 9 and
    // "@abc" gives 2 + 4 = 6.
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '@' ? 0 : 1));
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        problem = "cannot create a socket for NOTIFY_SOCKET: " + tools::errno_message(errno);
        return false;
    }
    return true;
}

manager_socket::~manager_socket() {
    if (fd_ >= 0) close(fd_);
}

bool manager_socket::send(std::string_view text) const {
    return sendto(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr *>(&address_), length_) == static_cast<ssize_t>(text.size());
}

// Splits text by how it ages: "READY=1\nSTATUS=up\nERRNO=5" replaces status_ with "STATUS=up" and
// queues "READY=1\nERRNO=5" as one datagram.
void manager_socket::keep(std::string_view text) {
    std::string rest;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view assignment = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (assignment.starts_with("STATUS="))
            status_ = assignment;
        else if (assignment.starts_with("EXTEND_TIMEOUT_USEC="))
            extend_ = assignment;
        else if (rest.empty())
            rest = assignment;
        else
            rest.append("\n").append(assignment);
    }
    // The limit applies to the queue alone; a newer status_ or extend_ replaces the old one and
    // takes no further room.
    if (!rest.empty() && kept_.size() < most_kept) kept_.push_back(std::move(rest));
}

manager_socket::outcome manager_socket::tell(std::string_view text) {
    // With a backlog nothing is sent directly, or the new text would overtake what waits. errno is
    // consulted only when send() has just failed.
    if (backlogged() || !send(text)) {
        if (backlogged() || errno == EAGAIN || errno == EWOULDBLOCK) {
            keep(text);
            return retry();
        }
        return outcome::failed;
    }
    return outcome::sent;
}

manager_socket::outcome manager_socket::retry() {
    const auto sent = [this](std::string &text) {
        if (text.empty()) return true;
        if (!send(text)) return false;
        text.clear();
        return true;
    };
    // What the socket refuses for good is dropped, so that the rest can follow.
    const auto refused = [this] {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return outcome::kept;
        if (!kept_.empty()) kept_.pop_front();
        return outcome::failed;
    };
    // An entry leaves the queue after it was sent or refused for good; on a full socket it stays
    // in front, so the order holds for the next retry().
    while (!kept_.empty()) {
        if (!sent(kept_.front())) return refused();
        kept_.pop_front();
    }
    if (!sent(extend_)) {
        // kept_ is empty by now, so refused() pops nothing and the field has to be cleared here.
        if (refused() == outcome::kept) return outcome::kept;
        extend_.clear();
        return outcome::failed;
    }
    if (!sent(status_)) {
        if (refused() == outcome::kept) return outcome::kept;
        status_.clear();
        return outcome::failed;
    }
    return outcome::sent;
}

}  // namespace revozavoz::cli
