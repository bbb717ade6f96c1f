// Faults the in-process host injects into the calls on the emulated device.
#pragma once

#include "emulator/device.hpp"

#include <cstddef>

namespace revozavoz::emulator {

// A fault applies to calls on the device (an open of its path, or a call on
// one of its descriptors), counted per session from 1 in call order.
struct fault {
    op call = op::write;
    unsigned occurrence = 0;   // 1: only the first such call; 0: every one
    int error = 0;             // fail with this errno (opens: refuse with it)
    std::size_t short_by = 0;  // writes, when error is 0: deliver all but this many bytes
};

inline fault fail_nth(op call, unsigned occurrence, int error) { return {call, occurrence, error, 0}; }
inline fault fail_every(op call, int error) { return {call, 0, error, 0}; }
inline fault refuse_open(int error) { return {op::open, 0, error, 0}; }
inline fault short_writes(std::size_t by, unsigned occurrence = 0) { return {op::write, occurrence, 0, by}; }

}  // namespace revozavoz::emulator
