// When a caller we answer should wake on our own CPU. A synchronous wake-up
// is right when we go to sleep next and wrong when more calls wait: the
// callers then queue up behind us on one busy CPU, and their finished calls
// stay in the kernel's queue, which every receive, look and answer walks.
// Receiving moves between the supervisors of one listener, and the policy
// moves with it.
#pragma once

#include <cstdint>

namespace revozavoz::emulator {

// Answers in a row that found no other call waiting before synchronous
// wake-ups are asked for again: a short lull under load is not a quiet time.
inline constexpr std::uint32_t quiet_answers_before_handing_over = 8;

class wake_up_policy {
public:
    // Asks for synchronous wake-ups where the kernel has them (Linux 6.6).
    void attach(int listener);
    // A call was received; more_pending: another was waiting once it had been.
    void received(int listener, bool more_pending);

private:
    bool handing_over_ = false;
    bool supported_ = true;
    std::uint32_t quiet_answers_ = 0;  // in a row, with no other call waiting
};

}  // namespace revozavoz::emulator
