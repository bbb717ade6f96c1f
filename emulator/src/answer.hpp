// What a call is answered with, as a value: the handlers return one, and the
// sender alone gives it to the listener, so that every call is answered
// once, and "the caller has gone" is learnt where the answer goes.
#pragma once

#include "seccomp_listener.hpp"
#include "syscall_classes.hpp"

#include <cstdint>

namespace revozavoz::emulator {

struct answer {
    enum class kind {
        continue_call,  // the kernel performs the call as made
        error,          // fails with number (an errno)
        value,          // returns number without reaching the kernel
        descriptor,     // returns a new descriptor of the caller's, a copy of fd
        caller_gone,    // the caller went while its call was looked into: nothing to answer
    };
    kind what = kind::continue_call;
    std::int64_t number = 0;
    int fd = -1;  // descriptor: ours, and still ours once the caller has its copy
    bool close_on_exec = false;
    // descriptor: the number the copy is installed at (see descriptor_range),
    // or, when not exact, the least number it may get.
    int at = device_fd_first;
    bool exact = false;

    static constexpr answer continue_call() { return {}; }
    static constexpr answer error(int error) { return {kind::error, error}; }
    static constexpr answer value(std::int64_t value) { return {kind::value, value}; }
    // Every descriptor handed out lies in the device's range.
    static constexpr answer descriptor(int fd, bool close_on_exec, int at = device_fd_first, bool exact = false) {
        return {kind::descriptor, 0, fd, close_on_exec, at, exact};
    }
    static constexpr answer caller_gone() { return {kind::caller_gone}; }
};

struct delivery {
    bool gone = false;  // the caller had gone, or the answer could not be given
    int refused = 0;    // a descriptor the kernel would not install: the errno the caller got instead
};

// A descriptor answer goes at the number given (at, in the range), which
// the caller chose under descriptor_range's lock.
delivery send_answer(int listener, notification_buffers &buffers, std::uint64_t id, const answer &reply);

}  // namespace revozavoz::emulator
