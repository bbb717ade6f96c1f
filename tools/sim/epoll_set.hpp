// An epoll set whose members are known by a key, each watched for input.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>
#include <span>

namespace revozavoz::sim {

class epoll_set {
public:
    epoll_set() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}
    ~epoll_set() {
        if (fd_ >= 0) ::close(fd_);
    }
    epoll_set(const epoll_set &) = delete;
    epoll_set &operator=(const epoll_set &) = delete;

    bool made() const { return fd_ >= 0; }
    // Readable while a member is ready: a set can itself be a member.
    int fd() const { return fd_; }
    // False (errno set) when the kernel would not watch it.
    bool add(int fd, std::uint64_t key) const {
        epoll_event watched{};
        watched.events = EPOLLIN;
        watched.data.u64 = key;
        return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &watched) == 0;
    }
    void remove(int fd) const { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }
    // The members ready now, or within timeout_ms (-1: until one is).
    int wait(std::span<epoll_event> ready, int timeout_ms) const {
        return epoll_wait(fd_, ready.data(), static_cast<int>(ready.size()), timeout_ms);
    }

private:
    int fd_;
};

}  // namespace revozavoz::sim
