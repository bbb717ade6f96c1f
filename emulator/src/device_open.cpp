// An open of the emulated node: the model accepts or refuses it, and an
// accepted one is answered with the client end of a socket pair whose
// other end the model gets. An O_PATH open gets one handle of ours.
#include "call_decoder.hpp"
#include "fake_node.hpp"
#include "supervisor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace revozavoz::emulator {

answer supervisor::open_path_handle(const call_facts &facts) {
    const node_status node = model_.node();
    int error = resolution_.trailing_slash && node.kind != node_kind::directory ? ENOTDIR : 0;
    if (node.kind == node_kind::missing) error = ENOENT;
    if (error != 0) return answer::error(error);
    if (path_handle_ < 0 && !make_path_handle()) return answer::error(connections_->full() ? ENFILE : errno);
    return answer::descriptor(path_handle_, (facts.flags & O_CLOEXEC) != 0);
}

// One socket end stands for every O_PATH descriptor of the emulated node:
// it fstat()s as the node, reopens as a new client through /proc/self/fd,
// and takes no reads or writes (as O_PATH does not).
bool supervisor::make_path_handle() {
    if (connections_->full()) return false;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    close(ends[0]);
    struct stat status;
    // Without its inode the handle would be known by whatever the stack held.
    if (shutdown(ends[1], SHUT_RDWR) != 0 || fstat(ends[1], &status) != 0) {
        const int error = errno;
        close(ends[1]);
        errno = error;
        return false;
    }
    connections_->add_path_handle(static_cast<std::uint64_t>(status.st_ino));
    path_handle_ = ends[1];
    return true;
}

answer supervisor::open_failed(const open_request &request, int error) {
    model_.open_failed(request, error);
    return answer::error(error);
}

answer supervisor::open_device(const seccomp_notif &notification, const call_facts &facts) {
    const node_status node = model_.node();
    int error = open_precheck(node, facts.flags);
    if (error == 0 && resolution_.trailing_slash && node.kind != node_kind::directory) error = ENOTDIR;
    if (error != 0) return answer::error(error);
    const pid_t pid = callers_.process(caller_of(notification));
    if (!valid(notification)) return answer::caller_gone();
    const open_request request{caller_of(notification), pid, facts.flags};
    if (const int refusal = model_.accept_open(request)) return answer::error(refusal);
    if (connections_->full()) return open_failed(request, ENFILE);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return open_failed(request, errno);
    const int driver = ends[0];
    const int client = ends[1];
    // Where reads are not trapped, one on a descriptor not open for reading
    // then sees end of file, not an event; where they are, it fails with EBADF.
    // The inode is the connection's key: without it, no connection.
    struct stat client_status;
    if (((facts.flags & O_NONBLOCK) != 0 && fcntl(client, F_SETFL, O_NONBLOCK) != 0) ||
        (!may_read(facts.flags & O_ACCMODE) && shutdown(client, SHUT_RD) != 0) || fstat(client, &client_status) != 0) {
        error = errno;
        close(driver);
        close(client);
        return open_failed(request, error);
    }
    // In the table before the answer: the client may write at once, and
    // its write may be received elsewhere while this open finishes.
    const connection_id id =
        connections_->add(static_cast<std::uint64_t>(client_status.st_ino), facts.flags & O_ACCMODE);
    owed_.opened = opening{id, driver, client, request};
    return answer::descriptor(client, (facts.flags & O_CLOEXEC) != 0);
}

void supervisor::finish_open(const opening &opened, const delivery &delivered) {
    // The driver end must see end of file once the client's copies close.
    close(opened.client);
    if (!delivered.gone && delivered.refused == 0) {
        model_.connected({opened.id, opened.request.tid, opened.request.pid, opened.request.flags, opened.driver});
        return;
    }
    connections_->withdraw(opened.id);
    close(opened.driver);
    if (delivered.refused != 0) model_.open_failed(opened.request, delivered.refused);
}

}  // namespace revozavoz::emulator
