#include "notify_bridge.hpp"

#include "exit_status.hpp"
#include "failure_report.hpp"
#include "notify_message.hpp"
#include "revozavoz.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace revozavoz::cli {

namespace {

constexpr std::string_view context = "run";
constexpr std::size_t largest_notification = 4096;
constexpr std::size_t most_passed_descriptors = 32;
constexpr long microseconds_per_second = 1'000'000;

// A datagram socket in a directory of its own (mode 0700), removed again when
// the bridge ends. Only the owner can reach it; the sender's credentials then
// tell whether it belongs to the program.
class private_socket {
public:
    bool open(std::string &problem) {
        const char *base = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): the bridge has one thread
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/revozavoz-run.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            problem = "cannot create a directory for the notification socket: " + errno_text(errno);
            return false;
        }
        directory_ = pattern;
        path_ = directory_ + "/notify";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) {
            problem = "the notification socket's path is too long: " + path_;
            return false;
        }
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
            problem = "cannot create the notification socket: " + errno_text(errno);
            return false;
        }
        bound_ = true;
        return true;
    }
    ~private_socket() {
        if (fd_ >= 0) close(fd_);
        if (bound_) unlink(path_.c_str());
        if (!directory_.empty()) rmdir(directory_.c_str());
    }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::string directory_;
    std::string path_;
};

// The parent of pid from /proc, or 0 when it cannot be told.
pid_t parent_of(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return 0;
    std::array<char, 512> line{};
    const std::size_t length = std::fread(line.data(), 1, line.size() - 1, file);
    std::fclose(file);
    // The command name may hold anything, ')' included; the state and the
    // parent follow the last ')'.
    const std::string_view text(line.data(), length);
    const auto close_paren = text.rfind(')');
    // ") S 1234 ...": the state is one letter.
    constexpr std::size_t parent_at = 4;
    if (close_paren == std::string_view::npos || close_paren + parent_at >= text.size()) return 0;
    const std::string_view rest = text.substr(close_paren + parent_at);
    pid_t parent = 0;
    const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (error != std::errc() || stop == rest.data()) return 0;
    return parent;
}

// Whether pid is the program or one of its descendants. The bridge is a
// child subreaper, so a descendant orphaned by a double fork stays below it.
bool in_program_tree(pid_t pid, pid_t program) {
    if (pid == program) return true;
    const pid_t self = getpid();
    for (int depth = 0; pid > 1 && depth < 1024; ++depth) {
        const pid_t parent = parent_of(pid);
        if (parent == self) return true;
        pid = parent;
    }
    return false;
}

class bridge {
public:
    bridge(const bridge_options &options, std::int32_t handle) : options_(options), handle_(handle) {}

    int run();

private:
    bool start_program(std::string &problem, int &status);
    void take_notifications();
    void obey(std::string_view datagram);
    void stop(int signal_number, bool sent_to_the_group);
    int finish(int wait_status) const;

    const bridge_options &options_;
    std::int32_t handle_;
    private_socket socket_;
    int signals_ = -1;
    sigset_t old_mask_{};
    pid_t program_ = -1;
    int stop_signal_ = 0;
};

bool bridge::start_program(std::string &problem, int &status) {
    std::array<int, 2> exec_error{};
    if (pipe2(exec_error.data(), O_CLOEXEC) != 0) {
        problem = "cannot start the program: " + errno_text(errno);
        status = exit_failed;
        return false;
    }
    program_ = fork();
    if (program_ < 0) {
        problem = "cannot start the program: " + errno_text(errno);
        status = exit_failed;
        close(exec_error[0]);
        close(exec_error[1]);
        return false;
    }
    if (program_ == 0) {
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        // The bridge has one thread, so the environment may be changed here.
        // NOLINTBEGIN(concurrency-mt-unsafe)
        setenv("NOTIFY_SOCKET", socket_.path().c_str(), 1);
        if (options_.timeout_seconds) {
            // What sd_watchdog_enabled() looks for before a daemon sends WATCHDOG=1.
            setenv("WATCHDOG_USEC", std::to_string(*options_.timeout_seconds * microseconds_per_second).c_str(), 1);
            setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
        } else {
            unsetenv("WATCHDOG_USEC");
            unsetenv("WATCHDOG_PID");
        }
        // NOLINTEND(concurrency-mt-unsafe)
        std::vector<char *> argv(options_.program.size() + 1, nullptr);
        std::transform(options_.program.begin(), options_.program.end(), argv.begin(),
                       [](const std::string &argument) { return const_cast<char *>(argument.c_str()); });
        execvp(argv[0], argv.data());
        const int error_number = errno;
        [[maybe_unused]] const auto written = write(exec_error[1], &error_number, sizeof error_number);
        _exit(exit_not_found);
    }
    close(exec_error[1]);
    int error_number = 0;
    ssize_t got;
    do {
        got = read(exec_error[0], &error_number, sizeof error_number);
    } while (got < 0 && errno == EINTR);
    close(exec_error[0]);
    if (got == sizeof error_number) {
        waitpid(program_, nullptr, 0);
        problem = "cannot run " + options_.program.front() + ": " + errno_text(error_number);
        status = error_number == ENOENT ? exit_not_found : exit_cannot_execute;
        return false;
    }
    return true;
}

void bridge::obey(std::string_view datagram) {
    for (const auto &action : parse_notification(datagram)) {
        switch (action.what) {
        case notify_action::kind::trigger: {
            const std::int32_t result = watchdog_trigger(handle_);
            if (result != WATCHDOG_OK) report_failure("run: trigger", result, errno);
            break;
        }
        case notify_action::kind::set_timeout: {
            const std::int32_t result = watchdog_settimeout(handle_, action.seconds);
            if (result != WATCHDOG_OK) report_failure("run: timeout", result, errno);
            else report(context, options_.name + ": timeout set to " + std::to_string(action.seconds) + " s");
            break;
        }
        case notify_action::kind::ready:
            report(context, options_.name + ": ready");
            break;
        case notify_action::kind::refused:
            report(context, "ignored " + action.text);
            break;
        }
    }
}

void bridge::take_notifications() {
    for (;;) {
        std::array<char, largest_notification> data{};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * most_passed_descriptors)>
            control{};
        iovec vector{data.data(), data.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t length = recvmsg(socket_.fd(), &message, MSG_CMSG_CLOEXEC | MSG_TRUNC);
        if (length < 0) return;  // EAGAIN: all taken

        const ucred *sender = nullptr;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET) continue;
            if (header->cmsg_type == SCM_CREDENTIALS) sender = reinterpret_cast<const ucred *>(CMSG_DATA(header));
            if (header->cmsg_type == SCM_RIGHTS) {
                // Descriptors for a store we do not keep: close them, never leak.
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(header) + i * sizeof fd, sizeof fd);
                    close(fd);
                }
            }
        }
        if (sender == nullptr || !in_program_tree(sender->pid, program_)) {
            report(context, "ignored a notification from process " + std::to_string(sender ? sender->pid : 0) +
                                ", which is not " + options_.program.front() + " or its child");
            continue;
        }
        if (static_cast<std::size_t>(length) > data.size()) {
            report(context, "ignored a notification of " + std::to_string(length) + " bytes, more than " +
                                std::to_string(data.size()));
            continue;
        }
        obey(std::string_view(data.data(), static_cast<std::size_t>(length)));
    }
}

void bridge::stop(int signal_number, bool sent_to_the_group) {
    stop_signal_ = signal_number;
    // A terminal's ^C reaches the program's process group, and so the
    // program, by itself; sending it again would deliver it twice.
    if (!sent_to_the_group) kill(program_, signal_number);
}

int bridge::finish(int wait_status) const {
    if (WIFSIGNALED(wait_status)) {
        const int signal_number = WTERMSIG(wait_status);
        if (signal_number == stop_signal_) {
            // A stop that was asked for, not a crash.
            const std::int32_t result = watchdog_release(handle_);
            if (result != WATCHDOG_OK) {
                report_failure("run: release", result, errno);
                close(watchdog_get_fd(handle_));
            }
        } else {
            // Closed without "release": the watchdog sees the crash.
            close(watchdog_get_fd(handle_));
        }
        return exit_signal_base + signal_number;
    }
    const int status = WEXITSTATUS(wait_status);
    const std::int32_t result = watchdog_release(handle_);
    if (result == WATCHDOG_OK) return status;
    report_failure("run: release", result, errno);
    close(watchdog_get_fd(handle_));
    return status != 0 ? status : exit_failed;
}

int bridge::run() {
    std::string problem;
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    int status = exit_failed;
    if (!socket_.open(problem) || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 ||
        pthread_sigmask(SIG_BLOCK, &handled, &old_mask_) != 0 ||
        (signals_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK)) < 0 || !start_program(problem, status)) {
        if (problem.empty()) problem = "cannot set up: " + errno_text(errno);
        report(context, problem);
        // Nothing ran under the registration; end it properly.
        if (watchdog_release(handle_) != WATCHDOG_OK) close(watchdog_get_fd(handle_));
        if (signals_ >= 0) close(signals_);
        return status;
    }

    for (;;) {
        std::array<pollfd, 2> watched{{{socket_.fd(), POLLIN, 0}, {signals_, POLLIN, 0}}};
        if (poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents & POLLIN) take_notifications();
        if (!(watched[1].revents & POLLIN)) continue;
        signalfd_siginfo info;
        while (read(signals_, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT)
                stop(static_cast<int>(info.ssi_signo), info.ssi_code == SI_KERNEL);
        }
        // Notifications sent just before the end still count.
        take_notifications();
        int wait_status = 0;
        pid_t ended;
        while ((ended = waitpid(-1, &wait_status, WNOHANG)) > 0) {
            if (ended == program_) {
                close(signals_);
                return finish(wait_status);
            }
        }
    }
}

}  // namespace

int run_bridge(const bridge_options &options) {
    const std::int32_t handle = watchdog_register(options.name.c_str());
    if (handle < 0) {
        report_failure("run", handle, errno);
        return exit_failed;
    }
    if (options.timeout_seconds) {
        const std::int32_t result = watchdog_settimeout(handle, *options.timeout_seconds);
        if (result != WATCHDOG_OK) {
            report_failure("run: timeout", result, errno);
            if (watchdog_release(handle) != WATCHDOG_OK) close(watchdog_get_fd(handle));
            return exit_failed;
        }
    }
    bridge running(options, handle);
    return running.run();
}

}  // namespace revozavoz::cli
