// How the cross-process host serves its listener: on the owner's thread,
// or, once calls queue up and this process has CPUs enough, either received
// on a thread of its own (receiving_thread.hpp) while the owner's thread
// judges and answers them in the order received, or, where more threads
// are asked for, from several threads of its own (serving_threads.hpp) that
// receive, judge and answer while the owner waits for receiving to come
// back. The owner sees one descriptor and one serve() whichever it is.
#pragma once

#include "emulator/process_host.hpp"
#include "receiving_thread.hpp"
#include "serving_threads.hpp"
#include "supervisor.hpp"
#include "target_memory.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace revozavoz::emulator {

// Calls served in a row with more still waiting before serving moves to
// the threads of its own.
inline constexpr std::size_t serve_elsewhere_after = 32;

class call_server {
public:
    // served is attached to its listener already, and model is its model.
    // threads: how many threads of its own serve whole calls under load
    // (0: the owner's thread, with receiving on a thread of its own where it
    // may help), each publishing its reads of the targets' memory in one of
    // accesses. at_once: receive or serve elsewhere from the first call on.
    call_server(supervisor &served, device_model &model, model_lock &lock, std::size_t threads,
                std::size_t known_threads, std::span<access_slot> accesses, bool at_once);
    ~call_server();  // stops the serving threads; before the listener closes
    call_server(const call_server &) = delete;
    call_server &operator=(const call_server &) = delete;

    int ready() const { return ready_; }
    served_calls serve(std::size_t limit);
    bool wait_proves_empty() const { return !elsewhere_; }
    served_calls receive_here();

private:
    served_calls serve_here(std::size_t limit);
    served_calls serve_received(std::size_t limit);
    served_calls receive_from_thread();
    served_calls taken_back(const serving_threads::handed_back &back);
    void serve_elsewhere();
    void watch_only(int fd);
    void time_idle(bool on);
    void hang_up();

    supervisor &served_;
    device_model &model_;
    model_lock &lock_;
    const std::size_t threads_;
    const std::size_t known_threads_;
    const std::span<access_slot> accesses_;
    const bool at_once_;
    const int listener_;
    int ready_ = -1;       // an epoll set: the listener, or the serving threads' ready()
    int watched_ = -1;     // which of them it holds now
    int idle_timer_ = -1;  // a timerfd in ready_ while the threads serve (see serving_threads::see_to_idle)
    bool may_serve_elsewhere_;
    bool elsewhere_ = false;
    bool hung_up_ = false;
    bool left_over_ = false;                         // the last serve stopped at its limit: no wake-up is owed
    std::unique_ptr<receiving_thread> receiver_;     // made when first wanted, with one thread serving
    std::unique_ptr<serving_threads> threads_here_;  // made when first wanted, with more
};

}  // namespace revozavoz::emulator
