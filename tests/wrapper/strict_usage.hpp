// The wrapper as a -fno-exceptions -fno-rtti C++17 program uses it; the
// tests call these to see that such a build also behaves.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace strict_usage {

struct heartbeat_report {
    std::error_code registered, timeout, triggered, released;
    bool polled_event = false;
    std::error_code polled;
    int native_handle = -2;
};

// Registers, sets a timeout of 5 s, polls, triggers and releases.
heartbeat_report heartbeat(const char *name);

std::error_code init_start(std::int32_t number);
std::error_code announce(const char *name, long long seconds);
std::string message_of(std::int32_t code);

}  // namespace strict_usage
