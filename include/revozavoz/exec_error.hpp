// Starting a program and learning why it could not run, for the emulator and
// the tools: the child execs with one end of a close-on-exec pipe open; a
// successful exec closes it, so the parent reads end of file there, and a
// failed one leaves exec's errno in it. The child's half runs between fork
// and exec: system calls only, nothing that allocates.
#pragma once

#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

namespace revozavoz {

// Reads a whole value, or reports end of file (false).
template <class T>
bool read_whole(int fd, T &value) {
    for (;;) {
        const ssize_t got = read(fd, &value, sizeof value);
        if (got == sizeof value) return true;
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

// In the parent, before fork: the child must not allocate them. They point
// into the strings, which must outlive the exec.
inline std::vector<char *> exec_arguments(const std::vector<std::string> &argv) {
    std::vector<char *> arguments(argv.size() + 1, nullptr);
    std::transform(argv.begin(), argv.end(), arguments.begin(),
                   [](const std::string &argument) { return const_cast<char *>(argument.c_str()); });
    return arguments;
}

// In the child: execvp(), or write its errno to error_end and _exit(status).
[[noreturn]] inline void exec_or_report(char *const argv[], int error_end, int status) {
    execvp(argv[0], argv);
    const int error = errno;
    (void)!write(error_end, &error, sizeof error);
    _exit(status);
}

// In the parent, its copy of the write end closed: exec's errno, or false
// when the exec succeeded.
inline bool exec_failed(int read_end, int &error) { return read_whole(read_end, error); }

}  // namespace revozavoz
