#include "target_path.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int max_links = 40;
// procfs gives its root this inode in every instance.
constexpr ino_t proc_root_inode = 1;

constexpr int path_handle = O_PATH | O_CLOEXEC;

bool on_procfs(int fd) {
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool is_proc_root(int fd) {
    struct stat status {};
    return on_procfs(fd) && fstat(fd, &status) == 0 && status.st_ino == proc_root_inode;
}

// The same directory in the same mount: where ".." stops.
bool same_place(int a, int b) {
    struct statx x {
    }, y{};
    constexpr unsigned mask = STATX_INO | STATX_MNT_ID;
    if (statx(a, "", AT_EMPTY_PATH, mask, &x) != 0 || statx(b, "", AT_EMPTY_PATH, mask, &y) != 0) return false;
    return x.stx_ino == y.stx_ino && x.stx_dev_major == y.stx_dev_major && x.stx_dev_minor == y.stx_dev_minor &&
           x.stx_mnt_id == y.stx_mnt_id;
}

void replace(int &fd, int with) {
    if (fd >= 0) close(fd);
    fd = with;
}

// One of the waiting thread's own /proc links, opened through (and so
// followed into its root and mount namespace).
int open_target_link(pid_t tid, const char *what, int fd) {
    char name[64];
    if (fd >= 0) {
        std::snprintf(name, sizeof name, "/proc/%d/fd/%d", static_cast<int>(tid), fd);
    } else {
        std::snprintf(name, sizeof name, "/proc/%d/%s", static_cast<int>(tid), what);
    }
    return open(name, path_handle);
}

bool has_dot_dot(const char *path) {
    for (const char *at = path; (at = std::strstr(at, "..")) != nullptr; at += 2) {
        if ((at == path || at[-1] == '/') && (at[2] == '\0' || at[2] == '/')) return true;
    }
    return false;
}

// The last component's text, as far as the path has one.
const char *last_component(const char *path, std::size_t length) {
    const char *end = path + length;
    if (end == path || end[-1] == '/') return nullptr;
    const char *start = end;
    while (start > path && start[-1] != '/') --start;
    return start;
}

}  // namespace

void walk_result::reset() {
    if (handle >= 0) close(handle);
    if (parent >= 0) close(parent);
    handle = parent = -1;
    error = 0;
    name[0] = '\0';
    holder = {};
    trailing_slash = false;
}

target_walk::target_walk()
    : rest_(std::make_unique<char[]>(capacity)),
      spare_(std::make_unique<char[]>(capacity)),
      link_(std::make_unique<char[]>(PATH_MAX + 1)) {}

// Most paths have no link, no "..", and do not end at a "watchdog": then one
// lookup by the kernel, within the target's root and refusing every link,
// finds exactly what the component walk would, at a fraction of the cost.
bool target_walk::resolve_plain(pid_t tid, int dirfd, const char *path, const walk_rules &rules, walk_result &out) {
    const std::size_t length = std::strlen(path);
    const char *last = last_component(path, length);
    if (last == nullptr || std::strcmp(last, "watchdog") == 0 || std::strcmp(last, ".") == 0 || has_dot_dot(path) ||
        rules.in_root || rules.beneath || rules.no_symlinks || rules.no_magic_links) {
        return false;
    }
    const bool absolute = path[0] == '/';
    const int start =
        absolute ? open_target_link(tid, "root", -1) : open_target_link(tid, "cwd", dirfd == AT_FDCWD ? -1 : dirfd);
    if (start < 0) return false;
    open_how how{};
    how.flags = path_handle | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS | (absolute ? RESOLVE_IN_ROOT : 0);
    const int found = static_cast<int>(syscall(SYS_openat2, start, path, &how, sizeof how));
    const int error = errno;
    close(start);
    if (found < 0) {
        // A link on the way, or a path that does not go through: the walk says which.
        if (error == ELOOP || error == EXDEV) return false;
        out.error = error;
        return true;
    }
    if (fstat(found, &out.status) != 0 || (S_ISLNK(out.status.st_mode) && rules.follow_last)) {
        close(found);
        return false;
    }
    out.handle = found;
    return true;
}

void target_walk::resolve(pid_t tid, process_lookup process_of, int dirfd, const char *path, const walk_rules &rules,
                          walk_result &out) {
    out.reset();
    if (resolve_plain(tid, dirfd, path, rules, out)) return;
    int root = -1;
    int base = -1;
    int cur = -1;
    const auto finish = [&](int error) {
        out.error = error;
        if (root >= 0) close(root);
        if (base >= 0) close(base);
        if (cur >= 0) close(cur);
    };
    const std::size_t length = std::strlen(path);
    if (length >= capacity) return finish(ENAMETOOLONG);
    std::memcpy(rest_.get(), path, length + 1);

    const bool absolute = path[0] == '/';
    if (!absolute || rules.in_root || rules.beneath) {
        base = open_target_link(tid, "cwd", dirfd == AT_FDCWD ? -1 : dirfd);
        if (base < 0) return finish(errno == ENOENT ? EBADF : errno);
    }
    if (absolute && rules.beneath) return finish(EXDEV);
    const auto need_root = [&]() {
        if (root < 0) root = rules.in_root ? dup(base) : open_target_link(tid, "root", -1);
        return root >= 0;
    };
    if (absolute) {
        if (!need_root()) return finish(errno);
        cur = dup(root);
    } else {
        cur = dup(base);
    }
    if (cur < 0) return finish(errno);

    char *rest = rest_.get();
    char *spare = spare_.get();
    char *link = link_.get();
    int links = 0;
    bool ended_with_slash = false;
    std::size_t at = 0;
    // Puts text in front of what follows the current component.
    const auto splice = [&](const char *text, std::size_t text_length, std::size_t from) {
        // What follows starts with its slash, or is empty.
        const std::size_t tail = std::strlen(rest + from);
        if (text_length + tail + 1 > capacity) return false;
        std::memcpy(spare, text, text_length);
        std::memcpy(spare + text_length, rest + from, tail + 1);
        std::swap(rest, spare);
        at = 0;
        return true;
    };
    for (;;) {
        while (rest[at] == '/') ++at;
        if (rest[at] == '\0') break;
        std::size_t end = at;
        while (rest[end] != '\0' && rest[end] != '/') ++end;
        if (end - at > NAME_MAX) return finish(ENAMETOOLONG);
        char name[NAME_MAX + 1];
        std::memcpy(name, rest + at, end - at);
        name[end - at] = '\0';
        std::size_t after = end;
        while (rest[after] == '/') ++after;
        const bool last = rest[after] == '\0';
        const bool slash_after = after != end;
        if (last) ended_with_slash = slash_after;
        at = after;

        if (last) out.name[0] = '\0';
        if (std::strcmp(name, ".") == 0) continue;
        if (std::strcmp(name, "..") == 0) {
            if (!need_root()) return finish(errno);
            if (same_place(cur, root)) continue;
            if (rules.beneath && same_place(cur, base)) return finish(EXDEV);
            const int up = openat(cur, "..", path_handle | O_DIRECTORY);
            if (up < 0) return finish(errno);
            replace(cur, up);
            continue;
        }
        // Links that mean the caller: ours would be the supervisor.
        const bool self = std::strcmp(name, "self") == 0;
        if ((self || std::strcmp(name, "thread-self") == 0) && is_proc_root(cur)) {
            if (rules.no_symlinks || ++links > max_links) return finish(ELOOP);
            const pid_t tgid = process_of(tid);
            const int n =
                self ? std::snprintf(link, PATH_MAX, "%d", static_cast<int>(tgid))
                     : std::snprintf(link, PATH_MAX, "%d/task/%d", static_cast<int>(tgid), static_cast<int>(tid));
            if (!splice(link, static_cast<std::size_t>(n), end)) return finish(ENAMETOOLONG);
            continue;
        }
        const int next = openat(cur, name, path_handle | O_NOFOLLOW);
        if (next < 0) {
            if (errno == ENOENT && last) {
                std::memcpy(out.name, name, sizeof name);
                fstat(cur, &out.holder);
                out.parent = cur;
                cur = -1;
                out.trailing_slash = slash_after;
                return finish(0);
            }
            return finish(errno);
        }
        struct stat status {};
        fstat(next, &status);
        if (!S_ISLNK(status.st_mode) || (last && !rules.follow_last && !slash_after)) {
            if (last) {
                std::memcpy(out.name, name, sizeof name);
                fstat(cur, &out.holder);
            }
            replace(cur, next);
            continue;
        }
        if (rules.no_symlinks || ++links > max_links) {
            close(next);
            return finish(ELOOP);
        }
        if (on_procfs(next) && !is_proc_root(cur)) {
            // A magic link: its text is no path. Opening it jumps to the
            // object itself, as the target's own lookup would.
            close(next);
            if (rules.no_magic_links || rules.in_root || rules.beneath) return finish(ELOOP);
            const int object = openat(cur, name, path_handle);
            if (object < 0) return finish(errno);
            if (last) {
                std::memcpy(out.name, name, sizeof name);
                fstat(cur, &out.holder);
            }
            replace(cur, object);
            continue;
        }
        const ssize_t text = readlinkat(next, "", link, PATH_MAX);
        close(next);
        if (text <= 0) return finish(text == 0 ? ENOENT : errno);
        if (link[0] == '/') {
            if (rules.beneath) return finish(EXDEV);
            if (!need_root()) return finish(errno);
            const int top = dup(root);
            if (top < 0) return finish(errno);
            replace(cur, top);
        }
        if (!splice(link, static_cast<std::size_t>(text), end)) return finish(ENAMETOOLONG);
    }
    if (fstat(cur, &out.status) != 0) return finish(errno);
    out.trailing_slash = ended_with_slash;
    if (ended_with_slash && !S_ISDIR(out.status.st_mode)) return finish(ENOTDIR);
    out.handle = cur;
    cur = -1;
    finish(0);
}

}  // namespace revozavoz::emulator
