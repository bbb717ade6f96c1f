// What a path names as a waiting thread would resolve it: its own root, its
// working directory or directory descriptor, its mount namespace, "..", links,
// and the magic links of /proc ("self" is the target, not us). The answer is
// an O_PATH handle, so that a decision is made on the file's identity and
// never on the text, which another thread may change at any time.
#pragma once

#include <climits>
#include <cstddef>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

namespace revozavoz::emulator {

// The parts of openat2's RESOLVE_* flags that change what a path names.
struct walk_rules {
    bool follow_last = true;      // not O_NOFOLLOW (a trailing slash follows anyway)
    bool in_root = false;         // RESOLVE_IN_ROOT: dirfd is the root
    bool beneath = false;         // RESOLVE_BENEATH: nothing outside dirfd
    bool no_symlinks = false;     // RESOLVE_NO_SYMLINKS
    bool no_magic_links = false;  // RESOLVE_NO_MAGICLINKS
};

struct walk_result {
    // 0 with handle set; 0 with parent set when only the last component is
    // missing; 0 with neither when a path without links ends nowhere (the
    // kernel answers it); else the errno of the walk.
    int error = 0;
    int handle = -1;  // O_PATH, close-on-exec
    int parent = -1;  // O_PATH of the directory that lacks name
    // The last component looked up, and the directory it was looked up in
    // (empty when the path ended at ".", ".." or a root).
    char name[NAME_MAX + 1] = {};
    struct stat holder {};
    bool trailing_slash = false;
    struct stat status {};  // of handle

    walk_result() = default;
    walk_result(const walk_result &) = delete;
    walk_result &operator=(const walk_result &) = delete;
    ~walk_result() { reset(); }
    void reset();
};

class target_walk {
public:
    target_walk();
    // Resolves path as thread tid would, relative to dirfd (AT_FDCWD: its
    // working directory). Allocates nothing.
    void resolve(pid_t tid, int dirfd, const char *path, const walk_rules &rules, walk_result &out);

private:
    bool resolve_plain(pid_t tid, int dirfd, const char *path, const walk_rules &rules, walk_result &out);

    std::unique_ptr<char[]> link_text_;  // a link's text for each depth of links
};

}  // namespace revozavoz::emulator
