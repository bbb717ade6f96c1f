#include "wake_timer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace revozavoz::sim {

wake_timer::wake_timer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

wake_timer::~wake_timer() {
    if (fd_ >= 0) ::close(fd_);
}

void wake_timer::set(std::optional<time_point> wake) {
    if (wake == set_for_ || (wake && set_for_ && *set_for_ <= *wake)) return;
    set_for_ = wake;
    itimerspec when{};
    if (wake) {
        // The steady clock is CLOCK_MONOTONIC: its time since boot.
        const auto since_boot = std::chrono::duration_cast<std::chrono::nanoseconds>(wake->time_since_epoch());
        // Zero would disarm the timer; a time in the past fires at once.
        const auto ns = std::max<std::int64_t>(since_boot.count(), 1);
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

std::optional<time_point> wake_timer::went_off() {
    std::uint64_t expirations = 0;
    [[maybe_unused]] const auto got = read(fd_, &expirations, sizeof expirations);
    return std::exchange(set_for_, std::nullopt);
}

}  // namespace revozavoz::sim
