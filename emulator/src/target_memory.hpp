// Reading and writing the memory of a waiting target with process_vm_readv
// and process_vm_writev (also in-process: one path for both hosts). The
// caller checks the notification is still valid before trusting the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace revozavoz::emulator {

// All of length bytes at address, or false.
bool read_target(pid_t tid, std::uint64_t address, void *out, std::size_t length);

// As many bytes as are readable, up to length (a buffer may end at an unmapped page).
std::size_t read_target_prefix(pid_t tid, std::uint64_t address, void *out, std::size_t length);
// Whether read_target_prefix reads those bytes with one system call.
bool read_in_one(std::uint64_t address, std::size_t length);

// A NUL-terminated string into out (capacity bytes, terminator included):
// its length, -EFAULT when unreadable, -ENAMETOOLONG when it does not fit.
long read_target_string(pid_t tid, std::uint64_t address, char *out, std::size_t capacity);

bool write_target(pid_t tid, std::uint64_t address, const void *data, std::size_t length);

// A copy of descriptor fd of process pid (close-on-exec), or -1 with errno.
int copy_target_descriptor(pid_t pid, int fd);

}  // namespace revozavoz::emulator
