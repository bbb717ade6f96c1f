// Runs the built revozavoz program and captures what it says, either
// directly or with its system calls on /dev/watchdog answered by the emulator.
#pragma once

#include "emulator/device.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli_test {

struct tool_output {
    int status = -1;  // the exit status, or 128 + N after death by signal N
    std::string out;
    std::string err;
};

// The whole of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

bool contains(const std::string &text, const std::string &part);

// A non-blocking datagram socket bound at path, as a service manager's; -1
// when it cannot be bound.
int bound_datagram_socket(const std::string &path);

// Runs PROGRAM directly (there is no watchdog device on a test machine).
tool_output run_tool(const std::vector<std::string> &args);

// "run BRIDGE-OPTIONS -- sd_notifier STEPS...": the tool's arguments that run
// the test daemon under the bridge.
std::vector<std::string> notifier_run_args(std::vector<std::string> bridge, const std::vector<std::string> &steps);

// Runs any program (argv[0] looked up in PATH) and captures its output.
tool_output run_program(const std::vector<std::string> &argv);

// Sets (or, for a null value, unsets) environment variables until destroyed.
class scoped_environment {
public:
    explicit scoped_environment(const std::map<std::string, const char *> &changes);
    ~scoped_environment();
    scoped_environment(const scoped_environment &) = delete;
    scoped_environment &operator=(const scoped_environment &) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A driver that records every command per connection and can fail writes.
class recording_driver : public revozavoz::emulator::device_model {
public:
    revozavoz::emulator::node_status status;
    int refuse_open = 0;
    // Fails the Nth write on any device descriptor (from 1) with this errno.
    unsigned failing_write = 0;
    int write_error = 0;

    ~recording_driver() override;
    revozavoz::emulator::node_status node() override { return status; }
    int accept_open(const revozavoz::emulator::open_request &) override;
    void connected(const revozavoz::emulator::new_connection &connection) override;
    revozavoz::emulator::verdict device_write(const revozavoz::emulator::write_request &request) override;

    unsigned opens_asked = 0;
    std::map<unsigned, std::vector<std::string>> records;  // by connection, from 1
    // True once the client side of connection id has closed every copy.
    bool client_closed(unsigned id) const;

private:
    std::map<unsigned, int> driver_ends_;
    unsigned writes_ = 0;
};

// Runs PROGRAM under the emulator with driver as the device. between() is
// called now and then while the program runs.
tool_output run_tool_on_device(const std::vector<std::string> &args, recording_driver &driver,
                               const std::function<void()> &between = {});

struct device_run {
    bool own_process_group = false;  // so that a test may signal the tool's whole group
    bool broken_stderr = false;      // standard error is a pipe no one reads
    std::function<void(pid_t tool)> between;
};
tool_output run_tool_on_device(const std::vector<std::string> &args, recording_driver &driver, const device_run &run);

}  // namespace cli_test
