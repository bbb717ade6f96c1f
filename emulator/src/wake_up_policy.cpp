/*
 * Drops synchronous wake-ups as soon as a call is found waiting and asks for them again at the
 * eighth quiet one in a row; a switch that fails is tried again on a later call.
 */
#include "wake_up_policy.hpp"

#include "seccomp_listener.hpp"

namespace revozavoz::emulator {

void wake_up_policy::attach(int listener) {
    handing_over_ = set_synchronous_wake_up(listener, true);
    supported_ = handing_over_;  // older kernels refuse the flag
}

void wake_up_policy::received(int listener, bool more_pending) {
    if (!supported_) return;
    if (more_pending) {
        quiet_answers_ = 0;
        if (handing_over_) handing_over_ = !set_synchronous_wake_up(listener, false);
    } else if (!handing_over_ && ++quiet_answers_ >= quiet_answers_before_handing_over) {
        handing_over_ = set_synchronous_wake_up(listener, true);
    }
}

}  // namespace revozavoz::emulator
