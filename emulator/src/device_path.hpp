// Which path a call names, as the target sees it: made absolute against the
// target's working directory or a directory descriptor, then collapsed
// lexically, so that "//dev/watchdog", "/dev/./watchdog", "/dev/../dev/watchdog"
// and "watchdog" from /dev all name the device.
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/types.h>

namespace revozavoz::emulator {

// base (absolute; ignored when path is) joined with path, with empty, "."
// and ".." components collapsed (".." at the root stays there). False when
// the result does not fit in capacity bytes with its terminator.
bool normalise_path(std::string_view base, std::string_view path, char *out, std::size_t capacity);

// The absolute, collapsed form of path as thread tid would resolve it
// against dirfd (AT_FDCWD: its working directory). 0, or the errno the call
// itself would fail with: EBADF (dirfd not open), ENOTDIR (not a directory),
// ENAMETOOLONG.
int absolute_target_path(pid_t tid, int dirfd, const char *path, char *out, std::size_t capacity);

// True when absolute_path, followed through its links as the kernel would,
// is the machine's real device node: a link or a bind mount elsewhere must
// not let an open reach a real watchdog, which would arm it.
bool leads_to_real_device(const char *absolute_path);

}  // namespace revozavoz::emulator
