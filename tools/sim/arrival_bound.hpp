// What the queue of waiting calls proves about when they were made. The
// kernel stamps no time on a call, so the simulator keeps "settled": a time
// before which every call that was made has been served. Deadlines up to
// settled may be judged; a later one waits for more proof, so that a
// trigger made in time but kept waiting in the queue still counts.
//
// Two things prove more:
//  - the queue seen empty at a time (read the clock, then look);
//  - a call from a thread whose previous call was served at A. The thread
//    made it after A, and the queue is first in, first out, so every call
//    made before A has been received already.
#pragma once

#include "events.hpp"

#include <sys/types.h>

#include <unordered_map>

namespace revozavoz::sim {

// Threads whose last call is remembered, at most.
inline constexpr std::size_t remembered_threads = 1 << 16;

class arrival_bound {
public:
    explicit arrival_bound(time_point start) : settled_(start) {}

    time_point settled() const { return settled_; }
    void empty_at(time_point at) { settled_ = std::max(settled_, at); }
    // Thread tid's call is being served at now: moves settled on, and
    // returns the longest the call can have waited.
    duration call(pid_t tid, time_point now) {
        // Forgetting threads only forgoes some proof, never gives a false one.
        if (last_call_.size() > remembered_threads) last_call_.clear();
        time_point &previous = last_call_[tid];
        settled_ = std::max(settled_, previous);
        previous = now;
        return now - settled_;
    }

private:
    time_point settled_;
    std::unordered_map<pid_t, time_point> last_call_;
};

}  // namespace revozavoz::sim
