#include "stalls.hpp"

#include "common/process_tree.hpp"
#include "message.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

namespace revozavoz::sim {

namespace {

// While the tree is stopping, the loop looks this often whether it has.
constexpr auto hold_poll = std::chrono::milliseconds(1);
// A process that cannot stop (a call that never comes back from a file
// system) does not hold the stall back longer than this.
constexpr auto longest_hold_wait = std::chrono::seconds(1);

stall_method chosen_method(const emulator::process_host &host) {
    // Read once, before any thread of ours runs.
    const char *named = std::getenv("REVOZAVOZ_STALL_METHOD");  // NOLINT(concurrency-mt-unsafe)
    if (named != nullptr && std::strcmp(named, "signals") == 0) return stall_method::signals;
    switch (host.freezer()) {
    case emulator::tree_freezer::cgroup2: return stall_method::cgroup2;
    case emulator::tree_freezer::cgroup1: return stall_method::cgroup1;
    case emulator::tree_freezer::none: break;
    }
    return stall_method::signals;
}

}  // namespace

std::uint64_t fresh_seed() {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

tree_stalls::tree_stalls(const stall_choice &choice, std::uint64_t seed, emulator::process_host &host,
                         queue_watch &queue, simulated_device &device, event_log &log, time_point start)
    : planner_(choice, seed, start),
      host_(host),
      queue_(queue),
      device_(device),
      log_(log),
      method_(chosen_method(host)),
      spared_(host.pid() == host.program_pid() ? 0 : host.pid()),
      next_(planner_.next(start)) {
    event e;
    e.at = clock::now();
    e.kind = event_kind::stalls;
    e.stall = stall_note{choice.length, choice.random ? duration::zero() : choice.every, seed, method_};
    log_.write(e);
}

tree_stalls::~tree_stalls() {
    if (phase_ == phase::holding || phase_ == phase::held) release();
}

void tree_stalls::step(time_point now, bool ending) {
    if (ending) {
        if (phase_ == phase::holding || phase_ == phase::held) release();
        if (phase_ == phase::held) resumed(now);
        phase_ = phase::over;
        return;
    }
    if (phase_ == phase::waiting && now >= next_.at) {
        phase_ = phase::holding;
        asked_ = now;
        if (method_ != stall_method::signals && host_.freeze() == emulator::tree_freezer::none) {
            say("cannot freeze the program tree's cgroup: stalls hold it with SIGSTOP and SIGCONT from here on");
            method_ = stall_method::signals;
        }
    }
    if (phase_ == phase::holding && (hold() || now - asked_ >= longest_hold_wait)) {
        phase_ = phase::held;
        held_ = clock::now();
        device_.stall_began(held_);
        event e;
        e.at = held_;
        e.kind = event_kind::stalled;
        e.stall = stall_note{next_.length, {}, 0, method_};
        log_.write(e);
    }
    if (phase_ == phase::held && now >= held_ + next_.length) {
        release();
        resumed(now);
        next_ = planner_.next(now);
        phase_ = phase::waiting;
    }
}

std::optional<time_point> tree_stalls::wake() const {
    switch (phase_) {
    case phase::waiting: return next_.at;
    case phase::holding: return clock::now() + hold_poll;
    case phase::held: return held_ + next_.length;
    case phase::over: break;
    }
    return std::nullopt;
}

bool tree_stalls::hold() {
    if (method_ != stall_method::signals) return host_.frozen();
    // The search of /proc lends itself the descriptors kept in reserve.
    queue_.take_receiving_back();
    // Until a search finds every process stopped: one forked meanwhile is
    // stopped in the next. One that was stopped already is left as it was.
    bool all_stopped = true;
    for (const tools::process &p : tools::descendants_of(getpid())) {
        if (p.pid == spared_ || p.state == 'T' || p.state == 't') continue;
        all_stopped = false;
        if (kill(p.pid, SIGSTOP) == 0) stopped_.insert(p.pid);
    }
    return all_stopped;
}

void tree_stalls::release() {
    if (method_ != stall_method::signals) {
        host_.thaw();
        return;
    }
    for (const pid_t pid : stopped_) kill(pid, SIGCONT);
    stopped_.clear();
}

void tree_stalls::resumed(time_point now) {
    device_.stall_ended(now);
    event e;
    e.at = now;
    e.kind = event_kind::resumed;
    e.stall = stall_note{now - held_, {}, 0, method_};
    log_.write(e);
}

}  // namespace revozavoz::sim
