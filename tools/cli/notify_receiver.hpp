// Datagrams from the bridge's private NOTIFY_SOCKET, with their senders'
// credentials; the descriptors a sender passed (for a store we do not keep,
// or a barrier) are held until the sender has been judged.
#pragma once

#include "run_log.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <utility>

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

// Notifications from senders that may not notify: the first is told at once,
// later ones are counted and told at most once a second, so that a flood
// costs no more than its receipt.
class refused_senders {
public:
    // allowed: who may notify, as in "which is not the main process".
    refused_senders(run_log &log, std::string allowed, std::string program_name)
        : log_(log), allowed_(std::move(allowed)), program_name_(std::move(program_name)) {}

    void refused(const ucred &sender, std::int64_t now);
    // Tells the count once a second has passed since the last line, or now.
    void report(std::int64_t now, bool at_once = false);
    // When report() has something to tell (0: nothing).
    std::int64_t report_due() const;

private:
    static constexpr std::int64_t report_every_ms = 1'000;

    run_log &log_;
    const std::string allowed_;
    const std::string program_name_;
    std::uint64_t count_ = 0;  // not yet told
    std::int64_t told_at_ = 0;
};

}  // namespace revozavoz::cli
