// Files of the kernel's (cgroup and /proc files) read and written whole.
#pragma once

#include <string>
#include <string_view>

namespace revozavoz::emulator {

// The whole text, or "" where it cannot be read.
std::string read_text(const std::string &path);
// Writes text in one write(2), as cgroup and /proc files want. System calls
// only: callable between fork and exec.
bool write_text(const char *path, std::string_view text);
// For the kernel to finish what it is at (a cgroup emptying). System calls only.
void pause_briefly();
// "what: the errno's text".
std::string failure(const std::string &what);

}  // namespace revozavoz::emulator
