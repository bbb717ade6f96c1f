// What a job of the in-process host did, call by call: lines written by the
// supervisor thread into storage made up front (it may not allocate while a
// target waits), read by the test thread once the job has ended.
#pragma once

#include "supervisor.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace revozavoz::emulator {

class call_record final : public call_recorder {
public:
    call_record();

    // On the supervisor thread.
    bool recording() const override { return recording_; }
    void record(const call_facts &call) override;
    // A job's begin clears the record; its sequence tells wait_for whose lines these are.
    void marker(bool begin, std::uint64_t sequence) override;

    // On the test thread, before it hands over a job: what it read of the
    // last job comes before the supervisor writes the next one's lines.
    void release_for_next_job();
    // The lines of the job that has ended.
    std::vector<std::string> calls() const;
    std::size_t dropped() const { return dropped_.load(std::memory_order_acquire); }
    // Whether job sequence made a call starting with prefix before timeout.
    bool wait_for(std::string_view prefix, std::uint64_t sequence, std::chrono::milliseconds timeout) const;

private:
    const char *line(std::size_t index) const { return lines_.get() + index * line_length; }

    static constexpr std::size_t capacity = 8192;
    static constexpr std::size_t line_length = 512;

    std::unique_ptr<char[]> lines_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> dropped_{0};
    bool recording_ = false;
    std::atomic<std::uint64_t> recording_sequence_{0};
    // Released by the test thread once it has read the last job's lines and
    // acquired by the supervisor before it writes the next job's: the edge
    // between them runs through a system call, which no sanitizer sees.
    std::atomic<std::uint64_t> released_{0};
};

}  // namespace revozavoz::emulator
