/*
 * Turns the facts of one call into a single line of text. format_call picks the form by the call's
 * kind and hands the parts to small helpers, which all append through one bounded writer over the
 * caller's buffer. Text that does not fit is cut, and the result stays terminated. Names come from
 * constant tables, and a number or bit without a name is printed as a number instead.
 */
#include "call_text.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <iterator>

namespace revozavoz::emulator {

namespace {

struct named_call {
    long nr;
    const char *name;
};

constexpr named_call call_names[] = {
#include "syscall_names.inc"
};

// The kernel's O_LARGEFILE: glibc defines it as 0 on 64-bit targets, but
// F_GETFL reports the kernel's bit.
#if defined(__x86_64__)
constexpr int kernel_largefile = 0100000;
#elif defined(__aarch64__) || defined(__arm__)
constexpr int kernel_largefile = 0400000;
#else
// Zero makes add_open_flags skip the entry; such a bit would then show up in the octal remainder.
constexpr int kernel_largefile = 0;
#endif

// Appends to a fixed buffer. With a capacity above zero, used_ stays at most capacity_ - 1 and
// marks the terminator, where the next piece begins.
class line {
public:
    line(char *out, std::size_t capacity) : out_(out), capacity_(capacity) {
        if (capacity_ > 0) out_[0] = '\0';
    }
    void add(const char *text) { add_format("%s", text); }
    // printf-style, so that the compiler checks every format used here.
    void add_format(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
        __attribute__((format(printf, 2, 3))) {
        if (used_ + 1 >= capacity_) return;
        va_list arguments;
        va_start(arguments, format);
        const int written = std::vsnprintf(out_ + used_, capacity_ - used_, format, arguments);
        va_end(arguments);
        if (written < 0) return;
        used_ += static_cast<std::size_t>(written);
        // vsnprintf returns the length it wanted, not what it wrote. With capacity 512 and 500
        // used, a text of 20 gives 520; only 11 characters fitted, so used_ goes back to 511, the
        // terminator.
        if (used_ >= capacity_) used_ = capacity_ - 1;
    }
    std::size_t room() const { return capacity_ - used_ - 1; }

private:
    char *out_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

void add_open_flags(line &text, int flags) {
    // Matched bits are taken out of the rest, so flags that contain another flag are listed
    // without the shared bit. O_SYNC includes O_DSYNC and therefore prints as "|O_DSYNC|O_SYNC";
    // the full O_SYNC mask would no longer match once O_DSYNC was removed.
    static constexpr struct {
        int bit;
        const char *name;
    } bits[] = {
        {O_CREAT, "O_CREAT"},
        {O_EXCL, "O_EXCL"},
        {O_NOCTTY, "O_NOCTTY"},
        {O_TRUNC, "O_TRUNC"},
        {O_APPEND, "O_APPEND"},
        {O_NONBLOCK, "O_NONBLOCK"},
        {O_DSYNC, "O_DSYNC"},
        {O_ASYNC, "O_ASYNC"},
        {O_DIRECT, "O_DIRECT"},
        {kernel_largefile, "O_LARGEFILE"},
        {O_DIRECTORY, "O_DIRECTORY"},
        {O_NOFOLLOW, "O_NOFOLLOW"},
        {O_NOATIME, "O_NOATIME"},
        {O_CLOEXEC, "O_CLOEXEC"},
        {O_SYNC & ~O_DSYNC, "O_SYNC"},
        {O_PATH, "O_PATH"},
        {O_TMPFILE & ~O_DIRECTORY, "O_TMPFILE"},
    };
    // The access mode is a value and not a set of bits: O_RDONLY is 0 and could not be found by
    // testing a bit.
    switch (flags & O_ACCMODE) {
    case O_RDONLY: text.add("O_RDONLY"); break;
    case O_WRONLY: text.add("O_WRONLY"); break;
    case O_RDWR: text.add("O_RDWR"); break;
    default: text.add("O_ACCMODE"); break;
    }
    int rest = flags & ~O_ACCMODE;
    for (const auto &bit : bits) {
        if (bit.bit != 0 && (rest & bit.bit) == bit.bit) {
            text.add_format("|%s", bit.name);
            rest &= ~bit.bit;
        }
    }
    if (rest != 0) text.add_format("|%#o", static_cast<unsigned>(rest));
}

void add_descriptor(line &text, const call_facts &call) {
    if (call.device != 0) {
        text.add_format("device#%u", call.device);
    } else {
        text.add_format("fd %d", call.fd);
    }
}

void add_path(line &text, const call_facts &call) {
    text.add(call.path != nullptr ? call.path : "(unreadable)");
    // The dirfd matters only for a path that is not absolute. An empty path counts as relative
    // here, so its descriptor is shown too.
    if (call.fd != AT_FDCWD && call.path != nullptr && call.path[0] != '/') text.add_format(" at fd %d", call.fd);
}

// C-style escapes; cut with "..." when it does not fit or was not all read.
void add_bytes(line &text, const call_facts &call) {
    text.add("\"");
    // Fewer bytes at hand than the call carries means a cut text, even if all of them fit.
    bool cut = call.bytes.size() < call.length;
    for (std::byte b : call.bytes) {
        // The longest escape, such as \x1b, takes 4 characters and the closing quote with its dots
        // another 4. With 8 left, one more byte and the ending still fit.
        if (text.room() < 8) {
            cut = true;
            break;
        }
        const auto c = static_cast<unsigned char>(b);
        switch (c) {
        case '"': text.add("\\\""); break;
        case '\\': text.add("\\\\"); break;
        case '\n': text.add("\\n"); break;
        case '\t': text.add("\\t"); break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                text.add_format("%c", c);
            } else {
                text.add_format("\\x%02x", c);
            }
        }
    }
    text.add(cut ? "\"..." : "\"");
}

const char *fcntl_command_name(long command) {
    switch (command) {
    case F_DUPFD: return "F_DUPFD";
    case F_DUPFD_CLOEXEC: return "F_DUPFD_CLOEXEC";
    case F_GETFD: return "F_GETFD";
    case F_SETFD: return "F_SETFD";
    case F_GETFL: return "F_GETFL";
    case F_SETFL: return "F_SETFL";
    default: return nullptr;
    }
}

}  // namespace

const char *syscall_name(long nr) {
    // A linear search through the table; the first entry with the number wins.
    const auto *found = std::find_if(std::begin(call_names), std::end(call_names),
                                     [nr](const named_call &call) { return call.nr == nr; });
    return found != std::end(call_names) ? found->name : nullptr;
}

void format_call(const call_facts &call, char *out, std::size_t capacity) {
    line text(out, capacity);
    switch (call.kind) {
    case call_kind::status:
    case call_kind::status_no_follow:
        text.add(call.kind == call_kind::status ? "stat " : "lstat ");
        add_path(text, call);
        return;
    case call_kind::status_of_fd:
        text.add("fstat ");
        add_descriptor(text, call);
        return;
    case call_kind::statx:
        text.add("statx ");
        add_path(text, call);
        if ((call.flags & AT_SYMLINK_NOFOLLOW) != 0) text.add(" AT_SYMLINK_NOFOLLOW");
        return;
    case call_kind::open:
        text.add("open ");
        add_path(text, call);
        text.add(" ");
        add_open_flags(text, call.flags);
        return;
    case call_kind::write:
        text.add_format("%s ", syscall_name(call.nr));
        add_descriptor(text, call);
        text.add(" ");
        // Comes last because the bytes may use up all the room that is left.
        add_bytes(text, call);
        return;
    case call_kind::read:
        text.add("read ");
        add_descriptor(text, call);
        // The length asked for, not the number of bytes the read returned.
        text.add_format(" %llu", static_cast<unsigned long long>(call.length));
        return;
    case call_kind::fcntl:
        text.add("fcntl ");
        add_descriptor(text, call);
        if (const char *name = fcntl_command_name(call.command)) {
            text.add_format(" %s", name);
        } else {
            text.add_format(" %ld", call.command);
        }
        // F_SETFL's argument is a set of open flags and is spelled out, access mode included.
        // F_GETFL and F_GETFD take no argument, so none is shown. Other commands get a plain
        // number, as in "fcntl fd 5 F_SETFD 1".
        if (call.command == F_SETFL) {
            text.add(" ");
            add_open_flags(text, call.flags);
        } else if (call.command != F_GETFL && call.command != F_GETFD) {
            text.add_format(" %d", call.flags);
        }
        return;
    case call_kind::close:
        text.add("close ");
        add_descriptor(text, call);
        return;
    case call_kind::other:
        if (const char *name = syscall_name(call.nr)) {
            text.add(name);
        } else {
            text.add_format("syscall %ld", call.nr);
        }
        return;
    }
}

}  // namespace revozavoz::emulator
