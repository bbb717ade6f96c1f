// Datagrams from the bridge's private NOTIFY_SOCKET, with their senders'
// credentials; the descriptors a sender passed (for a store we do not keep,
// or a barrier) are held until the sender has been judged.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace revozavoz::cli {

struct datagram {
    ucred sender;
    std::size_t length;  // as sent, even when longer than what was kept
    bool whole;          // all of it was kept
    // The text of a whole datagram with no NUL byte inside it.
    std::optional<std::string_view> text;
    // What was kept, for the log: valid until the next receive.
    std::string_view kept;
};

class notify_receiver {
public:
    static constexpr std::size_t largest_notification = 4096;

    notify_receiver() = default;
    notify_receiver(const notify_receiver &) = delete;
    notify_receiver &operator=(const notify_receiver &) = delete;
    ~notify_receiver() { close_passed(); }

    // The next datagram waiting on socket, or nothing when none is. The
    // previous one's descriptors are closed first.
    std::optional<datagram> receive(int socket);
    // Closes the descriptors the last datagram passed. Its sender may be
    // waiting for that (as a barrier does), exit and vanish: judge it first.
    void close_passed();

private:
    // The kernel's SCM_MAX_FD.
    static constexpr std::size_t most_passed_descriptors = 253;

    std::array<char, largest_notification> data_{};
    alignas(cmsghdr)
        std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * most_passed_descriptors)> control_{};
    msghdr message_{};
    bool passed_any_ = false;
};

}  // namespace revozavoz::cli
