#include "pidfd_exit.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/ioctl.h>

namespace revozavoz::cli {

namespace {

// The first published layout of struct pidfd_info, which the kernel accepts
// from any caller; older C library headers lack it.
struct pidfd_info {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    std::int32_t exit_code;
};
static_assert(sizeof(pidfd_info) == 64);

constexpr unsigned pidfs_ioctl_magic = 0xFF;
constexpr unsigned get_info_number = 11;
constexpr std::uint64_t info_exit = 1U << 3;

}  // namespace

pidfd_exit exit_of(int pidfd) {
    pidfd_info info{};
    info.mask = info_exit;
    if (ioctl(pidfd, _IOWR(pidfs_ioctl_magic, get_info_number, pidfd_info), &info) != 0) {
        // ESRCH: reaped before the kernel kept statuses, or no status kept.
        return {errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP ? pidfd_exit::state::unsupported
                                                                          : pidfd_exit::state::not_yet};
    }
    if ((info.mask & info_exit) == 0) return {pidfd_exit::state::not_yet};
    return {pidfd_exit::state::known, info.exit_code};
}

}  // namespace revozavoz::cli
