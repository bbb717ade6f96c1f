// The stalls of --stall in the loop: holds the whole program tree still at
// the planned times, while the loop goes on judging deadlines and serving
// the calls the tree made before. The tree is held by the freezer of its own
// cgroup where it has one (as root), so that it sees no signal; else (or
// with REVOZAVOZ_STALL_METHOD=signals, which the tests use) by SIGSTOP to
// each of its processes and SIGCONT to the same ones after. A stall counts
// from when every process has stopped, and it is never left behind: the
// tree runs again as soon as the simulator begins to stop it, and when
// this object goes.
#pragma once

#include "device.hpp"
#include "event_log.hpp"
#include "events.hpp"
#include "queue_watch.hpp"
#include "stall_plan.hpp"

#include "emulator/process_host.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>

namespace revozavoz::sim {

class tree_stalls {
public:
    // Logs the plan and the method.
    tree_stalls(const stall_choice &choice, std::uint64_t seed, emulator::process_host &host, queue_watch &queue,
                simulated_device &device, event_log &log, time_point start);
    ~tree_stalls();
    tree_stalls(const tree_stalls &) = delete;
    tree_stalls &operator=(const tree_stalls &) = delete;

    // Moves on at now. ending: the simulator is stopping the program (its
    // end, a reset, a request to stop): the tree runs again now, for good.
    void step(time_point now, bool ending);
    // When the loop must wake for the next step.
    std::optional<time_point> wake() const;

private:
    enum class phase { waiting, holding, held, over };

    // Asks the tree to stop; true once every process has.
    bool hold();
    void release();
    void resumed(time_point now);

    stall_planner planner_;
    emulator::process_host &host_;
    queue_watch &queue_;
    simulated_device &device_;
    event_log &log_;
    stall_method method_;
    pid_t spared_;  // the init between, which is the host's, not the program's
    phase phase_ = phase::waiting;
    planned_stall next_;
    time_point asked_{};       // the tree was asked to stop
    time_point held_{};        // every process had stopped
    std::set<pid_t> stopped_;  // by SIGSTOP, to be continued
};

// The seed for random stalls when none is given.
std::uint64_t fresh_seed();

}  // namespace revozavoz::sim
