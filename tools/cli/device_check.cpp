/*
 * Puts the state of the device node into one sentence for the user. The checks in check_device()
 * run from stat() through fault_of_node() to a trial open, and the first that fails decides the
 * text. The two helpers above it word the file type and the device number.
 */
#include "device_check.hpp"

#include "common/names.hpp"
#include "revozavoz/device_facts.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace revozavoz::cli {

namespace {

// Character devices have no case, as the caller asks only about nodes found not to be one.
const char *kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    default: return "of an unknown file type";
    }
}

std::string device_numbers(const struct stat &status) {
    return std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
}

}  // namespace

device_verdict check_device() {
    const std::string path = device_path;
    struct stat status;
    if (stat(device_path, &status) != 0) {
        // Saved first, because building the strings below may change errno.
        const int error_number = errno;
        if (error_number == ENOENT) return {false, path + " is missing"};
        return {false, path + " cannot be examined: " + tools::errno_message(error_number)};
    }
    switch (fault_of_node(status.st_mode, status.st_rdev)) {
    case node_fault::not_character_device:
        return {false, path + " is not a character device but " + kind_of(status.st_mode)};
    case node_fault::kernel_watchdog:
        return {false, path + " is character device " + device_numbers(status) +
                           ", the kernel's standard watchdog, not this driver; it was not opened"};
    case node_fault::none: break;
    }
    // Catches what the mode cannot show, such as missing permission or a busy device.
    const int fd = open(device_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error_number = errno;
        return {false, path + " cannot be opened: " + tools::errno_message(error_number)};
    }
    close(fd);
    return {true, path + " is usable: character device " + device_numbers(status)};
}

}  // namespace revozavoz::cli
