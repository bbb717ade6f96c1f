/*
 * Takes one datagram at a time into buffers the object owns, and thins out log lines about
 * rejected senders. receive() closes the previous datagram's descriptors before it refills data_
 * and control_, since close_passed() finds them by walking message_ and control_ again.
 * refused_senders runs on the caller's clock: refused() counts, report_due() gives the time for
 * the next line and report() writes it.
 */
#include "notify_receiver.hpp"

#include "notify_message.hpp"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace revozavoz::cli {

std::optional<datagram> notify_receiver::receive(int socket) {
    close_passed();
    ssize_t length = 0;
    iovec vector{data_.data(), data_.size()};
    do {
        // recvmsg overwrites msg_controllen, so each try starts from a header with the full buffer
        // size.
        message_ = {};
        message_.msg_iov = &vector;
        message_.msg_iovlen = 1;
        message_.msg_control = control_.data();
        message_.msg_controllen = control_.size();
        // MSG_TRUNC returns the size as sent: of 5000 bytes data_ gets 4096, length is 5000, whole
        // is false and text stays unset.
        length = recvmsg(socket, &message_, MSG_CMSG_CLOEXEC | MSG_TRUNC | MSG_DONTWAIT);
    } while (length < 0 && errno == EINTR);
    if (length < 0) return std::nullopt;  // EAGAIN: all taken

    datagram got{};
    for (cmsghdr *header = CMSG_FIRSTHDR(&message_); header != nullptr; header = CMSG_NXTHDR(&message_, header)) {
        if (header->cmsg_level != SOL_SOCKET) continue;
        if (header->cmsg_type == SCM_CREDENTIALS) std::memcpy(&got.sender, CMSG_DATA(header), sizeof got.sender);
        if (header->cmsg_type == SCM_RIGHTS) passed_any_ = true;
    }
    got.length = static_cast<std::size_t>(length);
    got.whole = got.length <= data_.size();
    got.kept = std::string_view(data_.data(), std::min(got.length, data_.size()));
    if (got.whole) got.text = notification_text(got.kept);
    return got;
}

void notify_receiver::close_passed() {
    if (!passed_any_) return;
    passed_any_ = false;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message_); header != nullptr; header = CMSG_NXTHDR(&message_, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // CMSG_LEN(0) is the header alone; three descriptors leave 12 bytes, so count is 3.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof fd, sizeof fd);
            close(fd);
        }
    }
}

void refused_senders::refused(const ucred &sender, std::int64_t now) {
    ++count_;
    // Told at 5000, a refusal at 5200 stays counted, and report_due() then gives 6000.
    if (count_ == 1 && now - told_at_ >= report_every_ms) {
        count_ = 0;
        told_at_ = now;
        log_.line("ignored a notification from process " + std::to_string(sender.pid) + " (user " +
                  std::to_string(sender.uid) + "), which is not " + allowed_);
    }
}

void refused_senders::report(std::int64_t now, bool at_once) {
    if (count_ == 0 || (!at_once && now - told_at_ < report_every_ms)) return;
    log_.line("ignored " + std::to_string(count_) + " more notification(s) from processes outside " + program_name_ +
              "'s tree or not allowed by --notify-access");
    count_ = 0;
    told_at_ = now;
}

std::int64_t refused_senders::report_due() const { return count_ > 0 ? told_at_ + report_every_ms : 0; }

}  // namespace revozavoz::cli
