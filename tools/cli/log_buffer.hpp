// Standard error for a loop that must never wait on whoever reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace revozavoz::cli {

// Lines wait here while the reader is slow; what does not fit is dropped and
// counted, and the count is written once there is room again.
class log_buffer {
public:
    static constexpr std::size_t capacity = std::size_t{64} * 1024;

    log_buffer();
    ~log_buffer();
    log_buffer(const log_buffer &) = delete;
    log_buffer &operator=(const log_buffer &) = delete;

    void line(std::string_view text);
    // Writes what it can without blocking.
    void flush();
    // Waits (at most limit_ms) until everything is written; for the end.
    void drain(int limit_ms);
    bool pending() const { return !pending_.empty(); }
    // The descriptor to poll for POLLOUT while pending(), or -1.
    int fd() const { return fd_; }

private:
    int fd_ = 2;
    bool own_fd_ = false;
    std::string pending_;
    std::uint64_t dropped_ = 0;
};

}  // namespace revozavoz::cli
