// revozavoz-sim as the end-to-end suites run it: a run with its JSON log in
// a directory of its own, the programs a cross build swaps in, and waits for
// events in the log, never for a time.
#pragma once

#include "emulator/testing.hpp"
#include "tree_pids.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

inline constexpr uid_t nobody = 65534;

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

inline bool gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

inline std::vector<pid_t> read_pids(const std::string &path) {
    std::vector<pid_t> pids;
    std::ifstream in(path);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// The pids that processes of the simulator's tree wrote to path, as the
// host sees them: the tree has a pid namespace of its own, so only while
// they live (0 for one already gone).
inline std::vector<pid_t> host_pids(pid_t simulator, const std::string &path) {
    std::vector<pid_t> pids = read_pids(path);
    for (pid_t &pid : pids) pid = revozavoz::test::host_pid_in_tree(simulator, pid);
    return pids;
}

class sim_run {
public:
    // open_files: the simulator's soft and hard RLIMIT_NOFILE, when not negative.
    // environment: NAME=VALUE settings for the simulator alone.
    // as_nobody: the simulator runs as user nobody (from root), whose
    // directory the test's becomes.
    sim_run(std::vector<std::string> options, std::vector<std::string> program, long open_files = -1,
            const std::vector<std::string> &environment = {}, bool as_nobody = false)
        : dir_(temp_dir()) {
        if (as_nobody && chown(dir_.c_str(), nobody, nobody) != 0) ADD_FAILURE() << "chown " << dir_;
        std::vector<std::string> args{SIM_BINARY, "--json", "--unit=ms", "--log=" + log_path()};
        args.insert(args.end(), options.begin(), options.end());
        args.emplace_back("--");
        args.insert(args.end(), program.begin(), program.end());
        for (std::string &a : args)
            if (const auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir_);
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
            for (const std::string &setting : environment) {
                const std::size_t equals = setting.find('=');
                setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
            }
            if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(125);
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

// Whether user nobody may run the simulator and the client: a checkout
// under a private home directory is out of its reach.
inline bool nobody_can_run(const std::vector<std::string> &programs) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(1);
        for (const std::string &p : programs)
            if (access(p.c_str(), X_OK) != 0) _exit(1);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
