// What the record shows of this target's C library, for tests that expect
// exact calls.
#pragma once

#include <string>

namespace revozavoz::emulator {

// 32-bit arm's glibc, with 64-bit times, answers stat() and lstat() with
// statx, its opens carry the kernel's O_LARGEFILE, and a handler installed
// without SA_SIGINFO returns through sigreturn.
#if defined(__arm__) && defined(__GLIBC__)
inline constexpr bool libc_stats_with_statx = true;
inline constexpr int libc_open_adds = 0400000;
inline constexpr bool libc_plain_sigreturn = true;
#else
inline constexpr bool libc_stats_with_statx = false;
inline constexpr int libc_open_adds = 0;
inline constexpr bool libc_plain_sigreturn = false;
#endif
inline const std::string recorded_stat = libc_stats_with_statx ? "statx /dev/watchdog" : "stat /dev/watchdog";
inline const std::string recorded_lstat =
    libc_stats_with_statx ? "statx /dev/watchdog AT_SYMLINK_NOFOLLOW" : "lstat /dev/watchdog";
inline const std::string recorded_open =
    libc_open_adds != 0 ? "open /dev/watchdog O_RDWR|O_LARGEFILE|O_CLOEXEC" : "open /dev/watchdog O_RDWR|O_CLOEXEC";
inline const std::string recorded_signal_return = libc_plain_sigreturn ? "sigreturn" : "rt_sigreturn";

}  // namespace revozavoz::emulator
