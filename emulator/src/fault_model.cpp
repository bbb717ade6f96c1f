/*
 * Counts the calls on the device by kind and turns the fault that matches, if there is one, into
 * an errno or a verdict; the lookup itself does the counting, so asking twice about one call would
 * shift every later occurrence.
 */
#include "fault_model.hpp"

#include <algorithm>

namespace revozavoz::emulator {

const fault *fault_model::due(op call) {
    // Counted before the search, so the first call is occurrence 1; occurrence 0 in a fault
    // matches every call of its kind.
    const unsigned count = ++counts_[static_cast<int>(call)];
    const auto found = std::find_if(faults_.begin(), faults_.end(), [&](const fault &f) {
        return f.call == call && (f.occurrence == 0 || f.occurrence == count);
    });
    return found != faults_.end() ? &*found : nullptr;
}

int fault_model::open_refusal() {
    const fault *f = due(op::open);
    return f != nullptr ? f->error : 0;
}

verdict fault_model::write(std::size_t length) {
    const fault *f = due(op::write);
    if (f == nullptr) return verdict::proceed();
    if (f->error != 0) return verdict::fail(f->error);
    if (f->short_by == 0) return verdict::proceed();
    // Stops at 0 instead of wrapping round: 10 bytes short by 3 give 7, short by 20 give 0.
    return verdict::short_write(length > f->short_by ? length - f->short_by : 0);
}

verdict fault_model::other(op call) {
    const fault *f = due(call);
    return f != nullptr && f->error != 0 ? verdict::fail(f->error) : verdict::proceed();
}

}  // namespace revozavoz::emulator
