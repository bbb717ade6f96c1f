/*
 * Small helpers for reading and writing kernel files whole, sleeping between attempts and wording
 * errors.
 */
#include "kernel_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <time.h>
#include <unistd.h>

namespace revozavoz::emulator {

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_text(const char *path, std::string_view text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A partial write counts as failure and is not continued, since the rest would reach the
    // kernel as a separate write.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

void pause_briefly() {
    // 10 ms; a signal may cut it short.
    const timespec wait{0, 10L * 1000 * 1000};
    nanosleep(&wait, nullptr);
}

// Reads errno as it stands, so call it before anything else can change it.
std::string failure(const std::string &what) { return what + ": " + std::strerror(errno); }

}  // namespace revozavoz::emulator
