// Runs library operations against the emulated "/dev/watchdog" and captures
// everything a case asserts: result, errno, heap allocations, the exact
// system calls, and the process's open descriptors before and after.
#pragma once

#include "allocation_guard.hpp"
#include "emulator/session.hpp"
#include "emulator/testing.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace revozavoz::test {

namespace emu = revozavoz::emulator;

template <typename R>
struct outcome {
    R result{};
    int error = 0;
    std::size_t allocations = 0;
    std::vector<std::string> calls;
    int descriptors_before = 0;
    int descriptors_after = 0;
};

// The job the target thread runs: the allocation guard covers the library
// call alone, never the emulator's own work around it.
template <typename Operation>
auto measured(Operation operation) {
    return [operation]() mutable {
        allocation_guard guard;
        auto result = operation();
        const std::size_t allocations = guard.count();
        return std::pair<decltype(result), std::size_t>(result, allocations);
    };
}

template <typename R>
outcome<R> outcome_of(emu::job_result<std::pair<R, std::size_t>> job) {
    return {job.value.first,      job.error, job.value.second, std::move(job.calls), job.descriptors_before,
            job.descriptors_after};
}

template <typename Operation>
auto run(emu::session &session, Operation operation) {
    using R = std::invoke_result_t<Operation &>;
    return outcome_of<R>(session.run(measured(std::move(operation))));
}

inline emu::device_setup with_faults(std::vector<emu::fault> faults) {
    emu::device_setup setup;
    setup.faults = std::move(faults);
    return setup;
}

inline emu::device_setup with_node(emu::node_kind kind, unsigned major = emu::default_major) {
    emu::device_setup setup;
    setup.node.kind = kind;
    setup.node.major = major;
    return setup;
}

// The calls of the device channel, as the emulator records them.
namespace calls {
inline const std::string stat = emu::recorded_stat;
inline const std::string open = emu::recorded_open;
inline std::string on(emu::connection_id connection) { return "device#" + std::to_string(connection); }
// bytes as recorded: C-style escapes for anything that is not printable.
inline std::string write(emu::connection_id connection, const std::string &escaped) {
    return "write " + on(connection) + " \"" + escaped + "\"";
}
inline std::string close(emu::connection_id connection) { return "close " + on(connection); }
inline std::string get_flags(emu::connection_id connection) { return "fcntl " + on(connection) + " F_GETFL"; }
inline std::string set_flags(emu::connection_id connection, const std::string &flags) {
    return "fcntl " + on(connection) + " F_SETFL " + flags;
}
inline std::string read(emu::connection_id connection) { return "read " + on(connection) + " 1"; }
}  // namespace calls

// Skips (or, in CI, fails) where the emulator cannot run.
class on_emulated_device : public ::testing::Test {
protected:
    void SetUp() override { REVOZAVOZ_REQUIRE_EMULATOR(); }

    emu::session &start_session(emu::device_setup setup = {}) {
        session_.emplace(std::move(setup));
        return *session_;
    }
    emu::session &session() { return *session_; }

    // Registers on connection 1 of a fresh session; the handle, or a failed
    // assertion.
    int32_t register_client(emu::device_setup setup = {}) {
        auto &device = start_session(std::move(setup));
        const auto registered = run(device, [] { return watchdog_register("client"); });
        EXPECT_GE(registered.result, 1);
        EXPECT_EQ(device.driver(1).records(), std::vector<std::string>{"register client"});
        return registered.result;
    }

    // Ends a registration the test kept, without the library (nothing recorded).
    static void drop(int32_t handle) { ::close(watchdog_get_fd(handle)); }

private:
    std::optional<emu::session> session_;
};

template <typename Case>
class on_emulated_device_with : public on_emulated_device, public ::testing::WithParamInterface<Case> {};

// For readable parameterised test names: every case has a label.
struct label_of_case {
    template <typename Info>
    std::string operator()(const Info &info) const {
        return info.param.label;
    }
};

}  // namespace revozavoz::test
