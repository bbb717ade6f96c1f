/*
 * Translates the deny list into a short BPF program, loads it into the kernel and attaches it to a
 * cgroup directory. The program tests device type, major and minor in turn and jumps to one of two
 * endings, allow or deny. The endings' positions are known only once every test has been emitted,
 * so those jumps start with offset 0 and are patched last. Both descriptors are closed before
 * returning, since the attachment keeps the program alive in the kernel.
 */
#include "device_program.hpp"

#include "kernel_files.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/bpf.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

long bpf_call(int command, bpf_attr &attr) { return syscall(SYS_bpf, command, &attr, sizeof attr); }

// Refuses (0) every access to a denied character device, allows (1) the rest.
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
    // On entry register 1 points to the context; the loads below copy its fields into registers 2
    // to 4.
    emit(load_word, BPF_REG_2, BPF_REG_1, offsetof(bpf_cgroup_dev_ctx, access_type), 0);
    // The low 16 bits hold the device type and the high ones the kind of access. Masking the
    // latter off makes reading, writing and mknod count alike.
    emit(BPF_ALU | BPF_AND | BPF_K, BPF_REG_2, 0, 0, 0xffff);
    const std::size_t not_char = code.size();
    emit(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_2, 0, 0, BPF_DEVCG_DEV_CHAR);
    emit(load_word, BPF_REG_3, BPF_REG_1, offsetof(bpf_cgroup_dev_ctx, major), 0);
    emit(load_word, BPF_REG_4, BPF_REG_1, offsetof(bpf_cgroup_dev_ctx, minor), 0);
    std::vector<std::size_t> to_deny;
    for (const denied_device &d : denied) {
        if (d.minor) {
            // Offset 1 skips just the minor test that follows, so another major goes on to the
            // next entry.
            emit(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_3, 0, 1, static_cast<std::int32_t>(d.major));
            // Taken before the emit, so the index is that of the jump itself.
            to_deny.push_back(code.size());
            emit(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_4, 0, 0, static_cast<std::int32_t>(*d.minor));
        } else {
            to_deny.push_back(code.size());
            emit(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_3, 0, 0, static_cast<std::int32_t>(d.major));
        }
    }
    // Reached by falling through when no entry matched; an empty list therefore allows everything.
    const std::size_t allow = code.size();
    emit(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 1);
    emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    const std::size_t deny = code.size();
    emit(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0);
    emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    // Offsets count from the instruction after the jump, hence the - 1. With a single entry that
    // has a minor, not_char is 2, its deny jump is at 6, allow is 7 and deny is 9: the offsets
    // become 4 and 2.
    code[not_char].off = static_cast<std::int16_t>(allow - not_char - 1);
    for (const std::size_t at : to_deny) code[at].off = static_cast<std::int16_t>(deny - at - 1);
    return code;
}

}  // namespace

void attach_device_program(const std::string &directory, const std::vector<denied_device> &denied) {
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
    // Programs attached this way run together, and an access passes only if each of them allows
    // it.
    attach.attach_flags = BPF_F_ALLOW_MULTI;
    const bool attached = target >= 0 && bpf_call(BPF_PROG_ATTACH, attach) == 0;
    // Kept across the close() calls, which may change errno. If open() failed, no attach was tried
    // and this is still the error of open().
    const int attach_error = errno;
    close(program);
    if (target >= 0) close(target);
    errno = attach_error;
    if (!attached) throw std::runtime_error(failure("attaching the device program to " + directory));
}

}  // namespace revozavoz::emulator
