// The one timer the loop sleeps on: set for the earliest thing it waits for
// (a deadline of the model, the end of a phase, the next flush of the log).
#pragma once

#include "events.hpp"

#include <optional>

namespace revozavoz::sim {

class wake_timer {
public:
    wake_timer();
    ~wake_timer();
    wake_timer(const wake_timer &) = delete;
    wake_timer &operator=(const wake_timer &) = delete;

    bool made() const { return fd_ >= 0; }
    // Readable once the time it was set for has come.
    int fd() const { return fd_; }
    // Goes off at wake (never when nullopt). A time that moved later keeps
    // the timer as it is: an early wake-up costs less than setting it anew
    // for every trigger, which moves one deadline.
    void set(std::optional<time_point> wake);
    // After fd() was readable: the time it was set for.
    std::optional<time_point> went_off();

private:
    int fd_;
    std::optional<time_point> set_for_;
};

}  // namespace revozavoz::sim
