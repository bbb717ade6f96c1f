// How the cross-process host serves its listener: on the owner's thread,
// or, once calls queue up and this process has CPUs enough, received on a
// thread of its own (receiving_thread.hpp) while the owner's thread judges
// and answers them in the order received. The owner sees one descriptor and
// one serve() whichever it is.
#pragma once

#include "emulator/process_host.hpp"
#include "receiving_thread.hpp"
#include "supervisor.hpp"
#include "target_memory.hpp"

#include <cstddef>
#include <memory>

namespace revozavoz::emulator {

// Calls served in a row with more still waiting before receiving moves to
// the thread of its own.
inline constexpr std::size_t receive_elsewhere_after = 32;

class call_server {
public:
    // served is attached to its listener already. The receiving thread
    // publishes its reads of the targets' memory in accesses. at_once:
    // receive on that thread from the first call on (where it may help).
    call_server(supervisor &served, std::size_t known_threads, access_slot *accesses, bool at_once);
    ~call_server();  // stops the receiving thread; before the listener closes
    call_server(const call_server &) = delete;
    call_server &operator=(const call_server &) = delete;

    int ready() const { return ready_; }
    served_calls serve(std::size_t limit);
    bool wait_proves_empty() const { return receiver_ == nullptr || !elsewhere_; }
    served_calls receive_here();

private:
    enum class look { waiting, empty, gone, failed };
    served_calls serve_here(std::size_t limit);
    served_calls serve_received(std::size_t limit);
    void receive_elsewhere();
    void watch_only(int fd);
    void hang_up();

    supervisor &served_;
    const std::size_t known_threads_;
    access_slot *const accesses_;
    const bool at_once_;
    const int listener_;
    int ready_ = -1;    // an epoll set: the listener, or the receiver's ready()
    int watched_ = -1;  // which of them it holds now
    bool may_receive_elsewhere_;
    bool elsewhere_ = false;
    bool hung_up_ = false;
    bool left_over_ = false;                      // the last serve stopped at its limit: no wake-up is owed
    std::unique_ptr<receiving_thread> receiver_;  // made when first wanted
};

}  // namespace revozavoz::emulator
