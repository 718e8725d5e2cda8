// System calls made with the library's own instructions, for the code
// that runs in a child on the caller's memory: nothing here goes through
// the C library, so no errno, lock, lazy binding or interposed function
// (a sanitizer's, a tracer's, the program's own syscall or clone) is ever
// reached from a child. A result from -4095 to -1 is -errno.
//
// On the desk's CPU (x86-64) and the card's (32-bit PowerPC) the
// instructions are inline; any other CPU falls back to the C library's
// syscall() and clone(), which are then called in the child.
#pragma once

#include <sys/syscall.h>

#if !defined(__x86_64__) && !(defined(__powerpc__) && !defined(__powerpc64__))
#include <cerrno>
#include <sched.h>
#include <unistd.h>
#endif

namespace lcutil::raw {

// No profiling hook either: -finstrument-functions would call one for each
// inlined call as well, in the child.
#define LCUTIL_RAW_INLINE [[gnu::always_inline, gnu::no_instrument_function]] inline

#if defined(__x86_64__)

LCUTIL_RAW_INLINE long syscall6(long number, long a, long b, long c, long d, long e, long f) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}

#elif defined(__powerpc__) && !defined(__powerpc64__)

// sc sets CR0.SO on failure, with the positive errno in r3; the branch
// tests it right after sc, before anything else can change cr0. The
// argument registers that a call does not use are left to the compiler as
// clobbered, so that it sets up only those it needs.
#define LCUTIL_PPC_SC "sc\n\tbns+ 1f\n\tneg 3, 3\n1:"

LCUTIL_RAW_INLINE long syscall1(long number, long a) {
    register long r0 __asm__("r0") = number;
    register long r3 __asm__("r3") = a;
    __asm__ volatile(LCUTIL_PPC_SC
                     : "+r"(r0), "+r"(r3)
                     :
                     : "memory", "cr0", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer");
    return r3;
}

LCUTIL_RAW_INLINE long syscall4(long number, long a, long b, long c, long d) {
    register long r0 __asm__("r0") = number;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    register long r6 __asm__("r6") = d;
    __asm__ volatile(LCUTIL_PPC_SC
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6)
                     :
                     : "memory", "cr0", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer");
    return r3;
}

LCUTIL_RAW_INLINE long syscall6(long number, long a, long b, long c, long d, long e, long f) {
    register long r0 __asm__("r0") = number;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    register long r6 __asm__("r6") = d;
    register long r7 __asm__("r7") = e;
    register long r8 __asm__("r8") = f;
    __asm__ volatile(LCUTIL_PPC_SC
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                     :
                     : "memory", "cr0", "r9", "r10", "r11", "r12", "ctr", "xer");
    return r3;
}

#undef LCUTIL_PPC_SC
#define LCUTIL_RAW_SYSCALL_BY_COUNT 1

#else

inline long syscall6(long number, long a, long b, long c, long d, long e, long f) {
    const long result = ::syscall(number, a, b, c, d, e, f);
    return result == -1 ? -errno : result;
}

#endif

LCUTIL_RAW_INLINE long syscall_n(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                                 long f = 0) {
    return syscall6(number, a, b, c, d, e, f);
}

// A system call with up to six arguments, pointers or integers.
template <typename... Args>
LCUTIL_RAW_INLINE long call(long number, Args... args) {
    static_assert(sizeof...(Args) <= 6);
#if defined(LCUTIL_RAW_SYSCALL_BY_COUNT)
    if constexpr (sizeof...(Args) == 1) {
        return syscall1(number, (long)args...);
    } else if constexpr (sizeof...(Args) == 3) {
        return syscall4(number, (long)args..., 0);
    } else if constexpr (sizeof...(Args) == 4) {
        return syscall4(number, (long)args...);
    } else {
        return syscall_n(number, (long)args...);
    }
#else
    return syscall_n(number, (long)args...);
#endif
}

// Creates a task running entry(arg) on the stack whose top is stack_top
// (16-byte aligned, at least a few KiB below it). The child ends with
// entry's result as its exit code; it never returns here. The parent gets
// the child's id or -errno. tid: the word that CLONE_PARENT_SETTID sets to
// the child's id before the child runs and CLONE_CHILD_CLEARTID clears
// (waking a futex wait on it) once the child no longer uses the caller's
// memory, or null.
LCUTIL_RAW_INLINE long clone(int (*entry)(void *), void *arg, char *stack_top, unsigned long flags, int *tid) {
#if defined(__x86_64__)
    // clone(flags, stack, parent_tid, child_tid, tls). The child starts
    // here on its new stack with the caller's registers but rax, rcx and
    // r11; entry and arg are in two others (neither rax nor rdi, which the
    // call's inputs take). Its frame pointer is cleared, so that an
    // unwinder stops at its first frame.
    register long r10 __asm__("r10") = (long)tid;
    register long r8 __asm__("r8") = 0;
    long result;
    __asm__ volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "mov %[arg], %%rdi\n\t"
        "mov %[entry], %%rax\n\t"
        "xor %%ebp, %%ebp\n\t"
        "call *%%rax\n\t"
        "mov %%eax, %%edi\n\t"
        "mov %[exit], %%eax\n\t"
        "syscall\n\t"
        "hlt\n"
        "1:"
        : "=a"(result)
        : "a"((long)SYS_clone), "D"((long)flags), "S"(stack_top), "d"(tid), "r"(r10), "r"(r8),
          [entry] "r"(entry), [arg] "r"(arg), [exit] "i"(SYS_exit)
        : "rcx", "r11", "memory");
    return result;
#elif defined(__powerpc__) && !defined(__powerpc64__)
    // clone(flags, stack, parent_tid, tls, child_tid). sc changes r0,
    // r3-r12, ctr, xer and cr0: entry and arg travel in r28 and r29. The
    // child's first frame has a zero back chain and a slot for the link
    // register that entry saves.
    register long r0 __asm__("r0") = SYS_clone;
    register long r3 __asm__("r3") = (long)flags;
    register long r4 __asm__("r4") = (long)stack_top;
    register long r5 __asm__("r5") = (long)tid;
    register long r6 __asm__("r6") = 0;
    register long r7 __asm__("r7") = (long)tid;
    __asm__ volatile(
        "mr 28, %[entry]\n\t"
        "mr 29, %[arg]\n\t"
        "sc\n\t"
        "bns+ 1f\n\t"
        "neg 3, 3\n\t"
        "b 2f\n"
        "1:\n\t"
        "cmpwi 3, 0\n\t"
        "bne 2f\n\t"
        "li 0, 0\n\t"
        "stwu 0, -16(1)\n\t"
        "mtctr 28\n\t"
        "mr 3, 29\n\t"
        "bctrl\n\t"
        "li 0, %[exit]\n\t"
        "sc\n\t"
        "trap\n"
        "2:"
        : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7)
        : [entry] "r"(entry), [arg] "r"(arg), [exit] "i"(SYS_exit)
        : "memory", "cr0", "r8", "r9", "r10", "r11", "r12", "r28", "r29", "ctr", "xer", "lr");
    return r3;
#else
    const int result = ::clone(entry, stack_top, static_cast<int>(flags), arg, tid, nullptr, tid);
    return result == -1 ? -errno : result;
#endif
}

#undef LCUTIL_RAW_INLINE

}  // namespace lcutil::raw
