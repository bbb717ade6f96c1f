// The in-process host's driver answers: every call on the device is counted
// by kind, and the first fault that names its kind and count decides it.
#pragma once

#include "emulator/fault.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace revozavoz::emulator {

class fault_model {
public:
    explicit fault_model(std::vector<fault> faults) : faults_(std::move(faults)) {}

    // On the supervisor thread, one call each: they count it.
    int open_refusal();  // 0, or the errno to refuse the open with
    verdict write(std::size_t length);
    verdict other(op call);

private:
    const fault *due(op call);

    const std::vector<fault> faults_;
    unsigned counts_[static_cast<int>(op::close) + 1] = {};
};

}  // namespace revozavoz::emulator
