// Seccomp filters on this process's clone calls, for tests that must see
// the library's child creation fail, or prove that a clone is never made,
// and on any one system call, for tests that make it fail or hold it.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace test_support {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__powerpc__) && !defined(__powerpc64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_PPC;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// From now on this thread's clone calls whose flags masked with mask are
// value get action (SECCOMP_RET_ERRNO | errno, SECCOMP_RET_KILL_THREAD,
// SECCOMP_RET_USER_NOTIF with flags SECCOMP_FILTER_FLAG_NEW_LISTENER, ...),
// and so do those of the children it makes from now on; its other calls
// are untouched. What seccomp() gives (0, or the listener's descriptor), or
// -1 when the filter cannot be installed (another CPU, qemu-user, Valgrind).
inline int filter_clone_calls(uint32_t mask, uint32_t value, uint32_t action, unsigned flags = 0) {
    if (kAuditArch == 0) return -1;
    // The flags' low 32 bits, where this CPU keeps them in the 64-bit slot.
    constexpr uint32_t kFlagsLow =
        offsetof(struct seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
    program.filter = filter;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

// The same with an action that needs no listener: false when the filter
// cannot be installed.
inline bool filter_clone(uint32_t mask, uint32_t value, uint32_t action) {
    return filter_clone_calls(mask, value, action) == 0;
}

// From now on this thread's calls of system call nr get action
// (SECCOMP_RET_ERRNO | errno, SECCOMP_RET_USER_NOTIF with flags
// SECCOMP_FILTER_FLAG_NEW_LISTENER, ...); its other calls are untouched.
// What seccomp() gives (0, or the listener's descriptor), or -1 when the
// filter cannot be installed (another CPU, qemu-user, Valgrind).
inline int filter_call(long nr, uint32_t action, unsigned flags = 0) {
    if (kAuditArch == 0) return -1;
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
    program.filter = filter;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

}  // namespace test_support
