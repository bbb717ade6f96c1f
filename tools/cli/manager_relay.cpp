/*
 * Hands notification text to the manager's socket. When the socket is full, tell sets a retry
 * time, which the serving loop reads through retry_due and acts on by calling retry_when_due.
 */
#include "manager_relay.hpp"

#include "common/names.hpp"

#include <cerrno>

namespace revozavoz::cli {

void manager_relay::tell(std::string_view text, std::int64_t now) {
    if (!manager_.present() || text.empty()) return;
    switch (manager_.tell(text)) {
    case manager_socket::outcome::sent: break;
    case manager_socket::outcome::kept:
        if (!backlog_told_) {
            backlog_told_ = true;
            log_.line(
                "NOTIFY_SOCKET is full; READY, STOPPING and the like are kept, STATUS only as the latest, until "
                "it is read");
        }
        // A time already set stays: moving it at every call would let notifications less than 100
        // ms apart put the retry off.
        if (retry_at_ == 0) retry_at_ = now + retry_every_ms;
        break;
    case manager_socket::outcome::failed:
        if (!failure_told_) {
            failure_told_ = true;
            log_.line("cannot pass notifications on to NOTIFY_SOCKET: " + tools::errno_message(errno));
        }
        break;
    }
}

void manager_relay::retry_when_due(std::int64_t now) {
    if (retry_at_ == 0 || now < retry_at_) return;
    // Cleared first, so only text still kept sets a new time.
    retry_at_ = 0;
    if (manager_.backlogged() && manager_.retry() == manager_socket::outcome::kept) retry_at_ = now + retry_every_ms;
}

}  // namespace revozavoz::cli
