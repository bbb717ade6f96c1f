#include "device_policy.hpp"

#include "emulator/device.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/bpf.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// mountinfo escapes blanks and backslashes as \NNN.
std::string unescaped(const std::string &field) {
    std::string plain;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                plain += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        plain += field[i];
    }
    return plain;
}

bool has_option(const std::string &options, const std::string &wanted) {
    std::istringstream list(options);
    for (std::string option; std::getline(list, option, ',');) {
        if (option == wanted) return true;
    }
    return false;
}

// The directory of cgroup path (as /proc/self/cgroup names it) on a mount
// whose root is root.
std::string directory_on(const std::string &mountpoint, const std::string &root, const std::string &path) {
    if (root == "/") return path == "/" ? mountpoint : mountpoint + path;
    if (path == root) return mountpoint;
    if (path.compare(0, root.size(), root) == 0 && path.size() > root.size() && path[root.size()] == '/')
        return mountpoint + path.substr(root.size());
    return {};
}

// Writes text in one write(2), as cgroup files want; system calls only.
bool write_text(const char *path, const char *text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto length = static_cast<ssize_t>(std::strlen(text));
    const bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
    close(fd);
    return written;
}

void pause_briefly() {
    const timespec wait{0, 10L * 1000 * 1000};
    nanosleep(&wait, nullptr);
}

// SIGKILL to every process a cgroup.procs lists; false when it lists none.
// System calls only.
bool kill_listed_once(const char *procs) {
    const int fd = open(procs, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool any = false;
    char text[4096];
    long pid = 0;
    for (ssize_t got; (got = read(fd, text, sizeof text)) > 0;) {
        for (ssize_t i = 0; i < got; ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                pid = pid * 10 + (text[i] - '0');
                continue;
            }
            if (pid > 0) any = kill(static_cast<pid_t>(pid), SIGKILL) == 0 || any;
            pid = 0;
        }
    }
    close(fd);
    return any;
}

// Until it lists none: a forking tree refills it.
void kill_listed(const char *procs) {
    for (int round = 0; round < 1000 && kill_listed_once(procs); ++round) pause_briefly();
}

// What the watcher does once we have gone, all made before it starts.
// Nothing in it allocates: the watcher starts as a copy of a process that
// may have other threads.
struct watcher_plan {
    std::string tree_kill;           // cgroup.kill of the v2 tree, or empty
    std::string freezer_state;       // of the v1 freezer of the tree, or empty
    std::vector<std::string> made;   // every directory made, tree first
    std::vector<std::string> procs;  // their cgroup.procs
};

[[noreturn]] void watch(const watcher_plan &plan, int read_end) {
    setsid();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU})
        signal(sig, SIG_IGN);
    if (dup2(read_end, 0) < 0) _exit(1);
    for (int fd = 1; fd < 1024; ++fd) close(fd);
    char byte;
    while (read(0, &byte, 1) != 0 && errno == EINTR) {
    }
    if (!plan.tree_kill.empty()) write_text(plan.tree_kill.c_str(), "1");
    const char *state = plan.freezer_state.c_str();
    if (*state != '\0') {
        write_text(state, "FROZEN");
        for (int round = 0; round < 1000; ++round) {
            const int fd = open(state, O_RDONLY | O_CLOEXEC);
            char text[16] = {};
            const ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
            if (fd >= 0) close(fd);
            if (got <= 0 || std::strncmp(text, "FROZEN", 6) == 0) break;
            pause_briefly();
        }
    }
    // Frozen, the tree cannot fork, and dies once thawed.
    if (*state != '\0') {
        for (const std::string &procs : plan.procs) kill_listed_once(procs.c_str());
        write_text(state, "THAWED");
    }
    for (const std::string &procs : plan.procs) kill_listed(procs.c_str());
    // A process still exiting keeps its cgroup busy for a moment.
    for (std::size_t i = 0; i < plan.made.size(); ++i) {
        for (int round = 0; round < 6000 && rmdir(plan.made[i].c_str()) != 0 && errno == EBUSY; ++round) {
            kill_listed(plan.procs[i].c_str());
            pause_briefly();
        }
    }
    _exit(0);
}

std::string denied_text(const denied_device &d) {
    return "c " + std::to_string(d.major) + ":" + (d.minor ? std::to_string(*d.minor) : "*") + " rwm";
}

// A v2 device program: refuse (0) every access to a denied character
// device, allow (1) the rest.
std::vector<bpf_insn> device_program(const std::vector<denied_device> &denied) {
    std::vector<bpf_insn> code;
    auto emit = [&code](std::uint8_t op, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
        bpf_insn insn{};
        insn.code = op;
        insn.dst_reg = dst & 0xf;
        insn.src_reg = src & 0xf;
        insn.off = off;
        insn.imm = imm;
        code.push_back(insn);
    };
    constexpr std::uint8_t load_word = BPF_LDX | BPF_MEM | BPF_W;
    emit(load_word, BPF_REG_2, BPF_REG_1, offsetof(bpf_cgroup_dev_ctx, access_type), 0);
    emit(BPF_ALU | BPF_AND | BPF_K, BPF_REG_2, 0, 0, 0xffff);
    const std::size_t not_char = code.size();
    emit(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_2, 0, 0, BPF_DEVCG_DEV_CHAR);
    emit(load_word, BPF_REG_3, BPF_REG_1, offsetof(bpf_cgroup_dev_ctx, major), 0);
    emit(load_word, BPF_REG_4, BPF_REG_1, offsetof(bpf_cgroup_dev_ctx, minor), 0);
    std::vector<std::size_t> to_deny;
    for (const denied_device &d : denied) {
        if (d.minor) {
            emit(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_3, 0, 1, static_cast<std::int32_t>(d.major));
            to_deny.push_back(code.size());
            emit(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_4, 0, 0, static_cast<std::int32_t>(*d.minor));
        } else {
            to_deny.push_back(code.size());
            emit(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_3, 0, 0, static_cast<std::int32_t>(d.major));
        }
    }
    const std::size_t allow = code.size();
    emit(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 1);
    emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    const std::size_t deny = code.size();
    emit(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0);
    emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    code[not_char].off = static_cast<std::int16_t>(allow - not_char - 1);
    for (const std::size_t at : to_deny) code[at].off = static_cast<std::int16_t>(deny - at - 1);
    return code;
}

long bpf_call(int command, bpf_attr &attr) { return syscall(SYS_bpf, command, &attr, sizeof attr); }

std::string failure(const std::string &what) { return what + ": " + std::strerror(errno); }

// A cgroup of our own below parent. One of another host of this process may
// still be on its way out, so the name takes the first free number.
std::string make_own_cgroup(const std::string &parent) {
    const std::string stem = parent + "/revozavoz-sim." + std::to_string(getpid()) + ".";
    for (int n = 0;; ++n) {
        std::string directory = stem + std::to_string(n);
        if (mkdir(directory.c_str(), 0755) == 0) return directory;
        if (errno != EEXIST || n == 1000) throw std::runtime_error(failure("making " + directory));
    }
}

}  // namespace

bool denied_device::covers(dev_t rdev) const { return ::major(rdev) == major && (!minor || ::minor(rdev) == *minor); }

std::optional<unsigned> watchdog_class_major(const std::string &proc_devices) {
    std::istringstream lines(proc_devices);
    bool characters = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line.back() == ':') {
            characters = line == "Character devices:";
            continue;
        }
        std::istringstream fields(line);
        unsigned number = 0;
        std::string name;
        if (characters && fields >> number >> name && name == "watchdog") return number;
    }
    return std::nullopt;
}

std::vector<denied_device> build_deny_list(const watchdog_set &set, std::optional<unsigned> class_major) {
    std::vector<denied_device> list;
    if (class_major) list.push_back({*class_major, std::nullopt, "the watchdog class's major"});
    auto add = [&list](dev_t rdev, const std::string &reason) {
        if (find_denied(list, rdev) == nullptr) list.push_back({::major(rdev), ::minor(rdev), reason});
    };
    add(makedev(misc_major, watchdog_misc_minor), "misc 10:130, a watchdog");
    for (const watchdog_number &number : set.numbers) add(number.rdev, number.reason);
    return list;
}

std::vector<denied_device> machine_deny_list(const watchdog_set &set) {
    return build_deny_list(set, watchdog_class_major(read_text("/proc/devices")));
}

const denied_device *find_denied(const std::vector<denied_device> &list, dev_t rdev) {
    const auto found =
        std::find_if(list.begin(), list.end(), [rdev](const denied_device &d) { return d.covers(rdev); });
    return found != list.end() ? &*found : nullptr;
}

own_cgroups find_own_cgroups(const std::string &mountinfo, const std::string &self_cgroup) {
    // Our path in each hierarchy: "" for the unified one, else by controller.
    std::string unified_path, devices_path, freezer_path;
    bool in_unified = false;
    std::istringstream memberships(self_cgroup);
    for (std::string line; std::getline(memberships, line);) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            unified_path = path;
            in_unified = true;
        }
        if (has_option(controllers, "devices")) devices_path = path;
        if (has_option(controllers, "freezer")) freezer_path = path;
    }
    own_cgroups own;
    std::istringstream mounts(mountinfo);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string f; fields >> f;) field.push_back(f);
        const auto dash = std::find(field.begin(), field.end(), "-");
        if (field.size() < 5 || dash == field.end() || field.end() - dash < 4) continue;
        const std::string &root = field[3], mountpoint = unescaped(field[4]);
        const std::string &type = dash[1], &options = dash[3];
        if (type == "cgroup2" && in_unified && own.unified.empty()) {
            own.unified = directory_on(mountpoint, root, unified_path);
        } else if (type == "cgroup") {
            if (has_option(options, "devices") && !devices_path.empty() && own.devices.empty())
                own.devices = directory_on(mountpoint, root, devices_path);
            if (has_option(options, "freezer") && !freezer_path.empty() && own.freezer.empty())
                own.freezer = directory_on(mountpoint, root, freezer_path);
        }
    }
    return own;
}

unsigned wanted_mechanisms() {
    // Read once, before any thread of ours runs.
    const char *named = std::getenv("REVOZAVOZ_DEVICE_POLICY");  // NOLINT(concurrency-mt-unsafe)
    if (named != nullptr && std::strcmp(named, "cgroup2") == 0) return policy_cgroup2;
    if (named != nullptr && std::strcmp(named, "cgroup1") == 0) return policy_cgroup1;
    return policy_cgroup2 | policy_cgroup1;
}

device_fence::device_fence(const std::vector<denied_device> &denied, unsigned mechanisms) {
    const own_cgroups own = find_own_cgroups(read_text("/proc/self/mountinfo"), read_text("/proc/self/cgroup"));
    try {
        std::string why;
        if ((mechanisms & policy_cgroup2) != 0) {
            try {
                install_cgroup2(own.unified, denied);
            } catch (const std::runtime_error &e) {
                why += std::string("cgroup2: ") + e.what();
            }
        }
        if ((mechanisms & policy_cgroup1) != 0) {
            try {
                install_cgroup1(own, denied);
            } catch (const std::runtime_error &e) {
                why += std::string(why.empty() ? "" : "; ") + "cgroup1 devices: " + e.what();
            }
        }
        if (installed_ == 0) throw std::runtime_error("no kernel deny list for the real watchdogs (" + why + ")");
        start_watcher();
        // Into the fenced cgroups last: what failed before left us where we were.
        for (const std::string &procs : own_procs_) {
            if (!write_text(procs.c_str(), "0")) throw std::runtime_error(failure("joining " + procs));
        }
    } catch (...) {
        release();
        throw;
    }
}

device_fence::~device_fence() { release(); }

void device_fence::release() {
    for (const std::string &procs : home_procs_) write_text(procs.c_str(), "0");
    home_procs_.clear();
    for (const int fd : tree_procs_) close(fd);
    tree_procs_.clear();
    if (watcher_pipe_ >= 0) {
        close(watcher_pipe_);  // the watcher takes it from here
        watcher_pipe_ = -1;
    } else {
        if (!tree_kill_.empty()) write_text(tree_kill_.c_str(), "1");
        for (const std::string &directory : made_) {
            for (int round = 0; round < 100 && rmdir(directory.c_str()) != 0 && errno == EBUSY; ++round)
                pause_briefly();
        }
    }
    made_.clear();
}

void device_fence::install_cgroup2(const std::string &own, const std::vector<denied_device> &denied) {
    if (own.empty()) throw std::runtime_error("no cgroup2 hierarchy is mounted");
    const std::string directory = make_own_cgroup(own);
    const std::string tree = directory + "/tree";
    made_.insert(made_.begin(), directory);
    if (mkdir(tree.c_str(), 0755) != 0) throw std::runtime_error(failure("making " + tree));
    made_.insert(made_.begin(), tree);

    const std::vector<bpf_insn> code = device_program(denied);
    bpf_attr load{};
    load.prog_type = BPF_PROG_TYPE_CGROUP_DEVICE;
    load.insns = reinterpret_cast<std::uintptr_t>(code.data());
    load.insn_cnt = static_cast<std::uint32_t>(code.size());
    static const char license[] = "MIT";
    load.license = reinterpret_cast<std::uintptr_t>(license);
    const int program = static_cast<int>(bpf_call(BPF_PROG_LOAD, load));
    if (program < 0) throw std::runtime_error(failure("loading the device program"));
    const int target = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bpf_attr attach{};
    attach.target_fd = static_cast<std::uint32_t>(target);
    attach.attach_bpf_fd = static_cast<std::uint32_t>(program);
    attach.attach_type = BPF_CGROUP_DEVICE;
    attach.attach_flags = BPF_F_ALLOW_MULTI;
    const bool attached = target >= 0 && bpf_call(BPF_PROG_ATTACH, attach) == 0;
    const int attach_error = errno;
    close(program);
    if (target >= 0) close(target);
    errno = attach_error;
    if (!attached) throw std::runtime_error(failure("attaching the device program to " + directory));

    const int procs = open((tree + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) throw std::runtime_error(failure("opening " + tree + "/cgroup.procs"));
    tree_procs_.push_back(procs);
    tree_kill_ = tree + "/cgroup.kill";
    own_procs_.push_back(directory + "/cgroup.procs");
    home_procs_.push_back(own + "/cgroup.procs");
    installed_ |= policy_cgroup2;
}

void device_fence::install_cgroup1(const own_cgroups &own, const std::vector<denied_device> &denied) {
    if (own.devices.empty()) throw std::runtime_error("no devices controller is mounted");
    const std::string directory = make_own_cgroup(own.devices);
    made_.push_back(directory);
    const std::string deny = directory + "/devices.deny";
    for (const denied_device &d : denied) {
        if (!write_text(deny.c_str(), denied_text(d).c_str()))
            throw std::runtime_error(failure("denying " + denied_text(d)));
    }
    // Below a cgroup that allows only what it lists, a deny removes an
    // entry of exactly that text: a wider one would still let it through.
    std::istringstream allowed(read_text(directory + "/devices.list"));
    for (std::string line; std::getline(allowed, line);) {
        if (line == "a *:* rwm") break;
        char type = 0;
        char numbers[64] = {}, access[8] = {};
        if (std::sscanf(line.c_str(), "%c %63s %7s", &type, numbers, access) != 3) continue;
        if (type != 'c' && type != 'a') continue;
        if (std::strpbrk(access, "rw") == nullptr) continue;
        const std::string number(numbers);
        const std::string major = number.substr(0, number.find(':')), minor = number.substr(number.find(':') + 1);
        for (const denied_device &d : denied) {
            const bool major_matches = major == "*" || major == std::to_string(d.major);
            const bool minor_matches = minor == "*" || !d.minor || minor == std::to_string(*d.minor);
            if (major_matches && minor_matches)
                throw std::runtime_error("the cgroup above allows " + line + ", which covers " + denied_text(d));
        }
    }
    own_procs_.push_back(directory + "/cgroup.procs");
    home_procs_.push_back(own.devices + "/cgroup.procs");
    installed_ |= policy_cgroup1;
    // Without cgroup.kill, the freezer holds the tree still while it is killed.
    if ((installed_ & policy_cgroup2) != 0 || own.freezer.empty()) return;
    std::string freezer;
    try {
        freezer = make_own_cgroup(own.freezer);
    } catch (const std::runtime_error &) {
        return;  // killed one by one, then
    }
    made_.insert(made_.begin(), freezer);
    const int procs = open((freezer + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs >= 0) {
        tree_procs_.push_back(procs);
        freezer_ = freezer;
    }
}

void device_fence::start_watcher() {
    // The init of a pid namespace has no parent to share; its death ends
    // every process of the namespace, the tree included.
    if (getpid() == 1) return;
    watcher_plan plan{tree_kill_, freezer_.empty() ? std::string() : freezer_ + "/freezer.state", made_, {}};
    for (const std::string &directory : made_) plan.procs.push_back(directory + "/cgroup.procs");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(failure("pipe2"));
    // A sibling, not a child: it must outlive us, and our own reaping must
    // never wait for it.
    const long watcher = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    if (watcher == 0) watch(plan, ends[0]);
    const int clone_error = errno;
    close(ends[0]);
    if (watcher < 0) {
        close(ends[1]);
        errno = clone_error;
        throw std::runtime_error(failure("starting the cgroup's watcher"));
    }
    watcher_pipe_ = ends[1];
}

bool device_fence::kill_tree() const {
    if (!tree_kill_.empty()) return write_text(tree_kill_.c_str(), "1");
    if (freezer_.empty()) return false;
    const std::string state = freezer_ + "/freezer.state", procs = freezer_ + "/cgroup.procs";
    write_text(state.c_str(), "FROZEN");
    // Frozen, the tree cannot fork; what was not yet frozen is killed after.
    kill_listed_once(procs.c_str());
    write_text(state.c_str(), "THAWED");
    kill_listed_once(procs.c_str());
    return true;
}

int device_fence::join_tree() const noexcept {
    for (const int procs : tree_procs_) {
        if (write(procs, "0", 1) != 1) return errno;
    }
    return 0;
}

}  // namespace revozavoz::emulator
