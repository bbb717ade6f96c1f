#include "answer.hpp"

#include <cerrno>

namespace revozavoz::emulator {

delivery send_answer(int listener, notification_buffers &buffers, std::uint64_t id, const answer &reply) {
    switch (reply.what) {
    case answer::kind::continue_call: return {!answer_continue(listener, buffers, id)};
    case answer::kind::error: return {!answer_error(listener, buffers, id, static_cast<int>(reply.number))};
    case answer::kind::value: return {!answer_value(listener, buffers, id, reply.number)};
    case answer::kind::descriptor: {
        const int installed = answer_with_descriptor(listener, id, reply.fd, reply.close_on_exec, reply.at);
        if (installed >= 0) return {};
        if (installed == -ENOENT) return {true};
        // Not installed, so the call still waits: it fails with the reason.
        // A number of the range past the caller's RLIMIT_NOFILE: as if the
        // table were full (an exact one is dup2's, which says EBADF itself).
        const int error = installed == -EBADF && !reply.exact ? EMFILE : -installed;
        return {!answer_error(listener, buffers, id, error), error};
    }
    case answer::kind::caller_gone: break;
    }
    return {true};
}

}  // namespace revozavoz::emulator
