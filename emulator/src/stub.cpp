// Placeholder until the hosts land: the API links, and says why it cannot run.
#include "emulator/process_host.hpp"
#include "emulator/session.hpp"

#include <stdexcept>

namespace revozavoz::emulator {

// Handed out by reference, so the string is static and lives on after the call.
const std::string &unavailable_reason() {
    static const std::string reason = "the emulator's hosts are not built yet";
    return reason;
}

class session::host {};
// A constructor that throws leaves no object behind, so the members below serve to link, and their
// results are neutral: nothing done, zero, false.
session::session(device_setup) { throw std::runtime_error(unavailable_reason()); }
session::~session() = default;
void session::submit(std::function<void()>) {}
job_outcome session::finish() { return {}; }
// Has to return a reference and has no driver_end to refer to, so it throws instead of giving a
// neutral value.
driver_end &session::driver(connection_id) { throw std::runtime_error(unavailable_reason()); }
std::size_t session::connections() const { return 0; }
bool session::wait_for_call(std::string_view, std::chrono::milliseconds) { return false; }
void session::signal_target(int) {}
pid_t session::target_tid() const { return 0; }

std::vector<std::string> driver_end::records() { return received_; }
void driver_end::send_event(char) {}
void driver_end::close() {}
bool driver_end::client_closed() const { return false; }
driver_end::~driver_end() = default;

class process_host::core {};
process_host::process_host(const std::vector<std::string> &, device_model &, spawn_options) {
    // Throws before a program is started; the same text as for a session reaches the caller.
    throw std::runtime_error(unavailable_reason());
}
process_host::~process_host() = default;
pid_t process_host::pid() const { return pid_; }
// No descriptor has this number, so it cannot be mistaken for a real listener.
int process_host::listener() const { return -1; }
bool process_host::serve_one() { return false; }

}  // namespace revozavoz::emulator
