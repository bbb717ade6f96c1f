// revozavoz-sim as the end-to-end suites run it: a run with its JSON log in
// a directory of its own, the programs a cross build swaps in, and waits for
// events in the log, never for a time.
#pragma once

#include "emulator/testing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace revozavoz::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Far beyond what any run needs; reaching it means a hang.
inline constexpr auto patience = 60s;

inline std::string temp_dir() {
    char pattern[] = "/tmp/revozavoz-sim-test.XXXXXX";
    return mkdtemp(pattern);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class sim_run {
public:
    // open_files: the simulator's soft and hard RLIMIT_NOFILE, when not negative.
    sim_run(std::vector<std::string> options, std::vector<std::string> program, long open_files = -1)
        : dir_(temp_dir()) {
        std::vector<std::string> args{SIM_BINARY, "--json", "--unit=ms", "--log=" + log_path()};
        args.insert(args.end(), options.begin(), options.end());
        args.emplace_back("--");
        for (std::string &a : program) {
            if (const auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir_);
            args.push_back(a);
        }
        std::vector<char *> argv;
        argv.reserve(args.size() + 1);
        std::transform(args.begin(), args.end(), std::back_inserter(argv), [](std::string &a) { return a.data(); });
        argv.push_back(nullptr);
        const std::string out_path = path("stdout"), err_path = path("stderr");
        pid_ = fork();
        if (pid_ == 0) {
            const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            if (open_files >= 0) {
                const rlimit limit{static_cast<rlim_t>(open_files), static_cast<rlim_t>(open_files)};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            execv(argv[0], argv.data());
            _exit(126);
        }
    }
    ~sim_run() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string log_path() const { return path("log"); }
    std::string out() const { return read_file(path("stdout")); }
    pid_t pid() const { return pid_; }

    // The simulator's exit status, or -1 (and a failure) if it hangs.
    int wait() {
        const auto until = std::chrono::steady_clock::now() + patience;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "revozavoz-sim still running; stderr: " << read_file(path("stderr"));
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    // Every complete line of the log so far.
    std::vector<json> events() const {
        std::vector<json> lines;
        std::istringstream text(read_file(log_path()));
        for (std::string line; std::getline(text, line);)
            if (!text.eof()) lines.push_back(json::parse(line));
        return lines;
    }

    std::vector<json> events(const std::string &kind) const {
        std::vector<json> matching;
        const auto all = events();
        std::copy_if(all.begin(), all.end(), std::back_inserter(matching),
                     [&](const json &e) { return e["event"] == kind; });
        return matching;
    }

    // Waits until the log holds an event that satisfies found; the first such.
    json wait_for(const std::function<bool(const json &)> &found) const {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto &e : events())
                if (found(e)) return e;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "the event never came; log:\n" << read_file(log_path());
        return {};
    }
    json wait_for_count(const std::string &kind, std::size_t count) const {
        return wait_for([&](const json &) { return events(kind).size() >= count; });
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A cross build runs this suite with its own daemon and client, each given
// as a program that starts it through qemu-user.
inline std::string program(const char *variable, const char *built) {
    const char *given = std::getenv(variable);
    return given != nullptr && *given != '\0' ? given : built;
}
inline const std::string daemon_program = program("REVOZAVOZ_E2E_DAEMON", DAEMON_BINARY);
inline const std::string client_program = program("REVOZAVOZ_E2E_CLIENT", CLIENT_BINARY);
// The client's process name, as the simulator reports it (an emulator's own
// when the client runs under one).
inline const std::string client_name = [] {
    const char *given = std::getenv("REVOZAVOZ_E2E_CLIENT_NAME");
    return std::string(given != nullptr && *given != '\0' ? given : "sim_client");
}();

inline std::vector<std::string> daemon(std::vector<std::string> args) {
    args.insert(args.begin(), daemon_program);
    return args;
}

inline std::vector<std::string> client(std::vector<std::string> args) {
    args.insert(args.begin(), client_program);
    return args;
}

inline std::size_t count(const std::vector<json> &events, const std::string &kind, const std::string &name = "") {
    return std::count_if(events.begin(), events.end(), [&](const json &e) {
        return e["event"] == kind && (name.empty() || e.value("name", "") == name);
    });
}

class SimTest : public testing::Test {
protected:
    void SetUp() override { REVOZAVOZ_REQUIRE_EMULATOR(); }
};

}  // namespace revozavoz::test
