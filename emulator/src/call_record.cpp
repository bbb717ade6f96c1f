/*
 * Keeps calls as formatted lines in fixed-size slots, so that one thread can write while another
 * reads without a lock. The writer fills a slot first and raises the count after; readers load the
 * count and look only at slots below it. A begin marker empties the record by resetting the
 * counts, and the old text stays until it is overwritten.
 */
#include "call_record.hpp"

#include <thread>

namespace revozavoz::emulator {

call_record::call_record() : lines_(std::make_unique<char[]>(capacity * line_length)) {}

void call_record::record(const call_facts &call) {
    const std::size_t index = count_.load(std::memory_order_relaxed);
    if (index >= capacity) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    format_call(call, lines_.get() + index * line_length, line_length);
    // Pairs with the acquire loads in calls() and wait_for(): whoever sees index + 1 also sees the
    // finished text of that slot.
    count_.store(index + 1, std::memory_order_release);
}

void call_record::marker(bool begin, std::uint64_t sequence) {
    recording_ = begin;
    if (begin) {
        (void)released_.load(std::memory_order_acquire);
        count_.store(0, std::memory_order_relaxed);
        dropped_.store(0, std::memory_order_relaxed);
        // Stored after the reset, so a wait_for() that sees the new sequence cannot match lines
        // counted for the job before.
        recording_sequence_.store(sequence, std::memory_order_release);
    }
}

void call_record::release_for_next_job() { released_.fetch_add(1, std::memory_order_release); }

std::vector<std::string> call_record::calls() const {
    const std::size_t count = count_.load(std::memory_order_acquire);
    std::vector<std::string> calls;
    calls.reserve(count);
    for (std::size_t i = 0; i < count; ++i) calls.emplace_back(line(i));
    return calls;
}

bool call_record::wait_for(std::string_view prefix, std::uint64_t sequence, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;
    do {
        if (recording_sequence_.load(std::memory_order_acquire) == sequence) {
            const std::size_t count = count_.load(std::memory_order_acquire);
            for (; checked < count; ++checked) {
                if (std::string_view(line(checked)).starts_with(prefix)) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace revozavoz::emulator
