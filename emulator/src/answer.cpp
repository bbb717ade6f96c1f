#include "answer.hpp"

#include <cerrno>

namespace revozavoz::emulator {

delivery send_answer(int listener, notification_buffers &buffers, std::uint64_t id, const answer &reply) {
    switch (reply.what) {
    case answer::kind::continue_call: return {!answer_continue(listener, buffers, id)};
    case answer::kind::error: return {!answer_error(listener, buffers, id, static_cast<int>(reply.number))};
    case answer::kind::value: return {!answer_value(listener, buffers, id, reply.number)};
    case answer::kind::descriptor: {
        const int installed = answer_with_descriptor(listener, id, reply.fd, reply.close_on_exec);
        if (installed >= 0) return {};
        if (installed == -ENOENT) return {true};
        // Not installed, so the call still waits: it fails with the reason.
        return {!answer_error(listener, buffers, id, -installed), -installed};
    }
    case answer::kind::caller_gone: break;
    }
    return {true};
}

}  // namespace revozavoz::emulator
