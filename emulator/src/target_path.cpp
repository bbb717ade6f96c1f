#include "target_path.hpp"

#include "target_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Close-on-exec like every handle of ours: an in-process host may fork
// while a lookup holds them.
int copy_of(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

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

struct caller_ids {
    pid_t process = 0;  // 0: none in that namespace
    pid_t thread = 0;
};

// The numbers of "Key:" in a /proc status text, outermost namespace first.
int numbers_of(const char *status, const char *key, pid_t *out, int capacity) {
    const char *line = std::strstr(status, key);
    if (line == nullptr) return 0;
    const char *at = line + std::strlen(key);
    int count = 0;
    while (count < capacity && *at != '\n' && *at != '\0') {
        char *end = nullptr;
        const long n = std::strtol(at, &end, 10);
        if (end == at) break;
        out[count++] = static_cast<pid_t>(n);
        at = end;
    }
    return count;
}

// The kernel nests pid namespaces 32 deep.
constexpr int most_levels = 33;

// The process's numbers (and the thread's, when threads is not null) in
// each pid namespace from the procfs's own down, from DIR/status: how many.
int ids_of(int dir, const char *name, pid_t *processes, pid_t *threads) {
    char status[4096];
    const int file = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    const ssize_t length = read(file, status, sizeof status - 1);
    close(file);
    if (length <= 0) return 0;
    status[length] = '\0';
    const int levels = numbers_of(status, "\nNStgid:", processes, most_levels);
    if (threads != nullptr && numbers_of(status, "\nNSpid:", threads, most_levels) != levels) return 0;
    return levels;
}

// What "self" and "thread-self" of the procfs at proc_root mean to thread
// tid: its numbers in that procfs's pid namespace. Its number at some level
// names it there when that entry is in its namespace and shows the same
// numbers from there down: only its own entry can.
caller_ids ids_in_procfs(int proc_root, pid_t tid) {
    pid_t processes[most_levels], threads[most_levels], seen[most_levels];
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/status", static_cast<int>(tid));
    const int levels = ids_of(AT_FDCWD, name, processes, threads);
    std::snprintf(name, sizeof name, "/proc/%d/ns/pid", static_cast<int>(tid));
    struct stat own {};
    if (levels == 0 || stat(name, &own) != 0) return {};
    for (int level = 0; level < levels; ++level) {
        struct stat there {};
        std::snprintf(name, sizeof name, "%d/ns/pid", static_cast<int>(processes[level]));
        if (fstatat(proc_root, name, &there, 0) != 0 || there.st_ino != own.st_ino || there.st_dev != own.st_dev)
            continue;
        std::snprintf(name, sizeof name, "%d/status", static_cast<int>(processes[level]));
        const int count = ids_of(proc_root, name, seen, nullptr);
        if (count == levels - level && std::equal(seen, seen + count, processes + level)) {
            return {processes[level], threads[level]};
        }
    }
    return {};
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
    : link_text_(std::make_unique<char[]>(static_cast<std::size_t>(max_links) * (PATH_MAX + 1))) {}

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
        // Nothing there, and it is no watchdog's name: none of ours, even for an O_CREAT.
        if (error != ENOENT) out.error = error;
        return true;
    }
    if (fstat(found, &out.status) != 0 || (S_ISLNK(out.status.st_mode) && rules.follow_last)) {
        close(found);
        return false;
    }
    out.handle = found;
    return true;
}

void target_walk::resolve(pid_t tid, int dirfd, const char *path, const walk_rules &rules, walk_result &out) {
    out.reset();
    // Each lookup may wait on a file system of the target's.
    const published_access watched(tid);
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
    // The last component, and the directory it was looked up in. False:
    // the directory's identity is unknown, and the walk must fail with it.
    const auto note_last = [&](const char *name, int holder) {
        std::memcpy(out.name, name, NAME_MAX + 1);
        return fstat(holder, &out.holder) == 0;
    };
    const bool absolute = path[0] == '/';
    if (!absolute || rules.in_root || rules.beneath) {
        base = open_target_link(tid, "cwd", dirfd == AT_FDCWD ? -1 : dirfd);
        if (base < 0) return finish(errno == ENOENT ? EBADF : errno);
    }
    if (absolute && rules.beneath) return finish(EXDEV);
    const auto need_root = [&]() {
        if (root < 0) root = rules.in_root ? copy_of(base) : open_target_link(tid, "root", -1);
        return root >= 0;
    };
    if (absolute) {
        if (!need_root()) return finish(errno);
        cur = copy_of(root);
    } else {
        cur = copy_of(base);
    }
    if (cur < 0) return finish(errno);

    // As the kernel walks: what is left of the path, and of each link being
    // followed, innermost last. A link's text has a buffer of its depth.
    const char *rest[max_links + 1];
    rest[0] = path;
    int depth = 0;
    int links = 0;
    bool ended_with_slash = false;
    for (;;) {
        const char *at = rest[depth];
        while (*at == '/') ++at;
        if (*at == '\0') {
            if (depth == 0) break;
            --depth;
            continue;
        }
        const char *end = at;
        while (*end != '\0' && *end != '/') ++end;
        if (end - at > NAME_MAX) return finish(ENAMETOOLONG);
        char name[NAME_MAX + 1];
        std::memcpy(name, at, static_cast<std::size_t>(end - at));
        name[end - at] = '\0';
        const char *after = end;
        while (*after == '/') ++after;
        rest[depth] = end;  // with its slashes: a link's trailing slash counts for what it leads to
        // Last only when the links that led here end with it too.
        bool last = *after == '\0';
        bool slash_after = after != end;
        for (int outer = depth - 1; last && outer >= 0; --outer) {
            const char *p = rest[outer];
            if (*p == '/') slash_after = true;
            while (*p == '/') ++p;
            last = *p == '\0';
        }
        if (last) ended_with_slash = slash_after;
        const bool stays_link = last && !rules.follow_last && !slash_after;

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
        // Links that mean the caller: read by us, they would mean the supervisor.
        const bool self = std::strcmp(name, "self") == 0;
        if ((self || std::strcmp(name, "thread-self") == 0) && !stays_link && is_proc_root(cur)) {
            if (rules.no_symlinks || ++links > max_links) return finish(ELOOP);
            const caller_ids ids = ids_in_procfs(cur, tid);
            if (ids.process == 0) return finish(ENOENT);
            char number[48];
            if (self) {
                std::snprintf(number, sizeof number, "%d", static_cast<int>(ids.process));
            } else {
                std::snprintf(number, sizeof number, "%d/task/%d", static_cast<int>(ids.process),
                              static_cast<int>(ids.thread));
            }
            const int own = openat(cur, number, path_handle | O_DIRECTORY);
            if (own < 0) return finish(errno);
            replace(cur, own);
            continue;
        }
        const int next = openat(cur, name, path_handle | O_NOFOLLOW);
        if (next < 0) {
            if (errno == ENOENT && last) {
                if (!note_last(name, cur)) return finish(errno);
                out.parent = cur;
                cur = -1;
                out.trailing_slash = slash_after;
                return finish(0);
            }
            return finish(errno);
        }
        struct stat status {};
        if (fstat(next, &status) != 0) {
            close(next);
            return finish(errno);
        }
        if (!S_ISLNK(status.st_mode) || stays_link) {
            if (last && !note_last(name, cur)) {
                close(next);
                return finish(errno);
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
            if (last && !note_last(name, cur)) {
                close(object);
                return finish(errno);
            }
            replace(cur, object);
            continue;
        }
        char *text = link_text_.get() + static_cast<std::size_t>(depth) * (PATH_MAX + 1);
        const ssize_t length = readlinkat(next, "", text, PATH_MAX + 1);
        close(next);
        if (length <= 0) return finish(length == 0 ? ENOENT : errno);
        if (length > PATH_MAX - 1) return finish(ENAMETOOLONG);
        text[length] = '\0';
        if (text[0] == '/') {
            if (rules.beneath) return finish(EXDEV);
            if (!need_root()) return finish(errno);
            const int top = copy_of(root);
            if (top < 0) return finish(errno);
            replace(cur, top);
        }
        rest[++depth] = text;
    }
    if (fstat(cur, &out.status) != 0) return finish(errno);
    out.trailing_slash = ended_with_slash;
    if (ended_with_slash && !S_ISDIR(out.status.st_mode)) return finish(ENOTDIR);
    out.handle = cur;
    cur = -1;
    finish(0);
}

}  // namespace revozavoz::emulator
