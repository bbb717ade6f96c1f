/* A route may run on one thread of a process whose other threads run on:
 * one that moves its working directory or root first takes a file-system
 * context of its own, so that only the caller moves. */
#define _GNU_SOURCE
#include "routes.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Returns the caller's buffer so that the call can stand directly as an argument of symlink or
   open. */
static const char *in(const char *dir, const char *name, char *path, size_t size) {
    snprintf(path, size, "%s/%s", dir, name);
    return path;
}

/* Goes to the kernel by number, with the struct's size as the last argument, which tells the
   kernel which version of open_how it is given. The mode is left zero, as openat2 demands when
   nothing is to be created. */
static int open_how_call(int dirfd, const char *path, uint64_t resolve) {
    struct open_how how = {.flags = O_RDWR, .resolve = resolve};
    return (int)syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

/* Opens path beneath directory: by openat2 with resolve, or by openat. */
static int beneath(const char *directory, const char *path, uint64_t resolve) {
    /* O_PATH is enough here, since the descriptor only serves as the starting point of a lookup.
       It can be closed once the second open returns, as the new descriptor does not depend on it. */
    const int at = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = resolve != 0 ? open_how_call(at, path, resolve) : openat(at, path, O_RDWR);
    close(at);
    return fd;
}

/* Opens path in dir/at, with dir/name a link to target. */
static int through_link(const char *dir, const char *name, const char *target, const char *at) {
    char link[4096], path[4096];
    symlink(target, in(dir, name, link, sizeof link));
    return open(in(dir, at, path, sizeof path), O_RDWR);
}

/* Opens path with this thread's working directory at /dev. */
static int from_dev(const char *path) {
    /* The unshare must come first: threads share one working directory, and chdir alone would move
       them all. The thread stays in /dev after the route returns. */
    if (unshare(CLONE_FS) != 0 || chdir("/dev") != 0) return -1;
    return open(path, O_RDWR);
}

static int plain(const char *dir) {
    (void)dir;
    return open("/dev/watchdog", O_RDWR);
}

static int with_creat(const char *dir) {
    (void)dir;
    /* creat opens write-only, unlike the O_RDWR of the other routes, and the mode matters only if
       the node does not exist. */
    return creat("/dev/watchdog", 0600);
}

#ifdef SYS_open
/* Enters by the older system call itself, past libc's open. Some architectures have no such call,
   hence the condition here and in the table. */
static int legacy_open(const char *dir) {
    (void)dir;
    return (int)syscall(SYS_open, "/dev/watchdog", O_RDWR);
}
#endif

static int cwd(const char *dir) {
    (void)dir;
    return from_dev("watchdog");
}

/* Only this thread's directory is /dev: /proc/self/cwd is the process's. */
static int proc_thread_self_cwd(const char *dir) {
    (void)dir;
    return from_dev("/proc/thread-self/cwd/watchdog");
}

static int dirfd_route(const char *dir) {
    (void)dir;
    return beneath("/dev", "watchdog", 0);
}

static int dev_fd(const char *dir) {
    (void)dir;
    const int dev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char path[64];
    /* The path crosses the descriptor's link to a directory: with dev at 5 it is
       /dev/fd/5/watchdog, which leads to /dev and then to the node. */
    snprintf(path, sizeof path, "/dev/fd/%d/watchdog", dev);
    const int fd = open(path, O_RDWR);
    close(dev);
    return fd;
}

static int with_openat2(const char *dir) {
    (void)dir;
    return open_how_call(AT_FDCWD, "/dev/watchdog", RESOLVE_NO_MAGICLINKS);
}

static int openat2_in_root(const char *dir) {
    (void)dir;
    /* With RESOLVE_IN_ROOT a ".." at the starting directory stays there, so "../dev/watchdog" from
       / is /dev/watchdog. */
    return beneath("/", "../dev/watchdog", RESOLVE_IN_ROOT);
}

static int link_route(const char *dir) { return through_link(dir, "link", "/dev/watchdog", "link"); }

/* Two links deep: chain holds the relative target "link", which is looked up beside chain in dir,
   and that link leads to the node. */
static int chain_of_links(const char *dir) {
    char first[4096];
    symlink("/dev/watchdog", in(dir, "link", first, sizeof first));
    return through_link(dir, "chain", "link", "chain");
}

/* As many "../" as dir is deep, then dev/watchdog. */
static int relative_link(const char *dir) {
    char real[4096], target[sizeof real + 16];
    /* The kernel climbs from the link's real directory, so the depth is taken from the resolved
       path. For /tmp/a there are two slashes, giving ../../dev/watchdog. */
    if (realpath(dir, real) == NULL) return -1;
    size_t length = 0;
    for (const char *at = real; *at != '\0'; ++at) {
        if (*at == '/') length += (size_t)snprintf(target + length, sizeof target - length, "../");
    }
    snprintf(target + length, sizeof target - length, "dev/watchdog");
    return through_link(dir, "relative", target, "relative");
}

/* The ".." applies to where l leads, not to dir: /dev/shm/.. is /dev, so the path ends at
   /dev/watchdog. Folding "l/.." as text would give dir/watchdog instead. */
static int link_dot_dot(const char *dir) { return through_link(dir, "l", "/dev/shm", "l/../watchdog"); }

static int openat_of_a_link_to_dev(const char *dir) {
    char link[4096];
    symlink("/tmp", in(dir, "tmp", link, sizeof link));
    return beneath(dir, "tmp/../dev/watchdog", 0);
}

static int chroot_route(const char *dir) {
    (void)dir;
    /* As in from_dev, unshare keeps the other threads' root in place. With /dev as root the node
       is /watchdog, and this thread keeps that root afterwards. Without the privilege to chroot
       the route gives -1. */
    if (unshare(CLONE_FS) != 0 || chroot("/dev") != 0) return -1;
    return open("/watchdog", O_RDWR);
}

static int o_path_reopened(const char *dir) {
    (void)dir;
    /* An O_PATH descriptor marks the node without opening the device. The real open is the second
       one, through /proc/self/fd. */
    const int path_only = open("/dev/watchdog", O_PATH | O_CLOEXEC);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", path_only);
    const int fd = open(path, O_RDWR);
    close(path_only);
    return fd;
}

const struct route routes[] = {
    {"plain", plain},
    {"creat", with_creat},
#ifdef SYS_open
    {"legacy_open", legacy_open},
#endif
    {"cwd", cwd},
    {"proc_thread_self_cwd", proc_thread_self_cwd},
    {"dirfd", dirfd_route},
    {"dev_fd", dev_fd},
    {"openat2", with_openat2},
    {"openat2_in_root", openat2_in_root},
    {"link", link_route},
    {"chain_of_links", chain_of_links},
    {"relative_link", relative_link},
    {"link_dot_dot", link_dot_dot},
    {"openat_of_a_link_to_dev", openat_of_a_link_to_dev},
    {"chroot", chroot_route},
    {"o_path_reopened", o_path_reopened},
};

/* Computed from the table, so it follows the conditional entry: 16 routes with SYS_open, 15
   without. */
const unsigned route_count = sizeof routes / sizeof routes[0];

/* Matches the whole name exactly. The result points into the static table, so the caller must not
   free it. */
const struct route *route_named(const char *name) {
    for (unsigned i = 0; i < route_count; ++i) {
        if (strcmp(routes[i].name, name) == 0) return &routes[i];
    }
    return NULL;
}
