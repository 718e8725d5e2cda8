// The child is created with clone(CLONE_VM | CLONE_VFORK) on a stack of its
// own in the calling thread's frame, which is suspended until the child
// calls execve or ends: it shares the caller's memory until execve, so its
// cost does not grow with the caller's resident size, and a large process
// can run programs even when memory is committed strictly.
//
// The children run on the caller's memory with the caller thread's thread
// pointer, so they make every system call with the library's own
// instructions (raw_syscall.h): no errno, no lock, no function that a
// preload or the program may have replaced, no thread-local variable. They
// read only the record prepared for them here and write only their own
// stack and that record. Every signal is blocked around the clone, so that
// no handler of the caller ever runs in a child.
//
// When the caller's SIGCHLD is not at its default (ignored, SA_NOCLDWAIT,
// or a handler that may reap any child), the kernel or the handler could
// take the program's status. The program is then started by an
// intermediate child that shares the caller's memory and descriptor table
// but runs beside it, so that the calling thread keeps running its signal
// handlers. It has no exit signal: only a wait with __WALL sees it, and
// the kernel does not reap it. Its stack, the program child's and their
// record are in a mapping of the library's own. The kernel sets a word of
// the record to each child's id when it creates it and clears the word
// once that child has left the caller's memory (execve or its end): the
// call returns, and unmaps, only when both words are clear, so no task of
// the call runs on memory it freed, whether the intermediate was reaped,
// could not be waited for, or was killed before its program reached
// execve. Once the program runs, the intermediate gives up its share of
// the caller's descriptors, keeping none of them open.
#include "exec/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec/raw_syscall.h"

// The build finds Valgrind's header where a Valgrind can run (the desk);
// without it (the card's sysroot) the library cannot tell and need not.
#if defined(LCUTIL_HAVE_VALGRIND_H)
#include <valgrind/valgrind.h>
#define LCUTIL_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define LCUTIL_UNDER_VALGRIND() false
#endif

namespace lcutil {
namespace {

constexpr int kWaitAnyKind = 0x40000000;  // __WALL: also a child without exit signal
constexpr int kSignals = 64;
constexpr size_t kStackSize = size_t{16} * 1024;
// The direct child's stack, in the caller's frame: the child's own frames
// are a few hundred bytes, and no signal handler runs on it.
constexpr size_t kDirectStackSize = 4096;
// A stack's top is where a child starts, so it keeps the alignment that
// raw::clone needs.
static_assert(kDirectStackSize % 16 == 0 && kStackSize % 16 == 0);

// The kernel's signal set, which glibc's sigset_t and sigfillset do not
// match: glibc leaves out its own signals 32 and 33.
struct KernelSigset {
    unsigned long word[kSignals / (8 * sizeof(unsigned long))];
};

// The kernel's sigaction record as rt_sigaction takes it on the desk's CPU
// and the card's (x86-64 and 32-bit PowerPC: handler, flags, restorer,
// mask). The library passes only an all-zero record (SIG_DFL, no flags,
// an empty mask), which is also what the other CPUs' layouts read it as.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    KernelSigset mask;
};
#if defined(__x86_64__)
static_assert(sizeof(KernelSigaction) == 32 && offsetof(KernelSigaction, mask) == 24);
#elif defined(__powerpc__) && !defined(__powerpc64__)
static_assert(sizeof(KernelSigaction) == 20 && offsetof(KernelSigaction, mask) == 12);
#endif

// What the intermediate child reports, in its record.
enum Report : int {
    kNoReport = 0,   // it ended before it could say anything
    kProgramEnded,   // program_status holds the program's wait status
    kFailed,         // error holds the errno of the program's clone or wait
};

// What the children read, prepared by the caller (in its own frame for the
// direct child, in the library's mapping for the intermediate); the fields
// the children write are read by the caller only once they have left.
struct Launch {
    const ChildSpec *spec;
    KernelSigset no_signals;
    KernelSigaction default_action;
    char *program_stack;  // top of the program child's stack
    volatile int report;
    volatile int program_status;
    volatile int error;
    volatile int start_error;  // written by the program child when its redirection or execve fails
    // Set by the kernel to the intermediate's and the program child's ids
    // when it creates them, cleared once they have left this memory.
    volatile int intermediate_tid;
    volatile int program_tid;
};

// The children run on the caller's thread pointer and, for the
// intermediate, at the same time as the caller: no sanitizer, profiler,
// coverage counter or unsafe stack may add code of its own to them, nor a
// stack protector a call.
#if defined(__has_attribute)
#if __has_attribute(disable_sanitizer_instrumentation)
#define LCUTIL_NO_INSTRUMENTATION __attribute__((disable_sanitizer_instrumentation))
#endif
#if __has_attribute(no_stack_protector)
#define LCUTIL_NO_STACK_PROTECTOR __attribute__((no_stack_protector))
#endif
#if __has_attribute(no_profile_instrument_function)
#define LCUTIL_NO_PROFILE __attribute__((no_profile_instrument_function))
#endif
#endif
#ifndef LCUTIL_NO_INSTRUMENTATION
#define LCUTIL_NO_INSTRUMENTATION
#endif
#ifndef LCUTIL_NO_STACK_PROTECTOR
#define LCUTIL_NO_STACK_PROTECTOR
#endif
#ifndef LCUTIL_NO_PROFILE
#define LCUTIL_NO_PROFILE
#endif
#if defined(__clang__)
#define LCUTIL_NO_SANITIZE no_sanitize("address", "undefined", "thread", "coverage", "safe-stack")
#else
#define LCUTIL_NO_SANITIZE no_sanitize("address", "undefined", "thread"), no_sanitize_coverage
#endif
#define LCUTIL_CHILD_CODE                                                                      \
    __attribute__((noinline, used, no_instrument_function, LCUTIL_NO_SANITIZE))              \
    LCUTIL_NO_INSTRUMENTATION LCUTIL_NO_STACK_PROTECTOR LCUTIL_NO_PROFILE

[[noreturn]] __attribute__((always_inline, no_instrument_function)) inline void exit_child(long code) {
    for (;;) raw::call(SYS_exit_group, code);
}

// The child that becomes the program. Its actions are reset before its
// mask is cleared, so a pending signal meets the default action only. A
// redirection that fails ends it before execve, with that errno, which it
// also leaves in the record.
LCUTIL_CHILD_CODE int become_program(void *arg) {
    Launch *const launch = static_cast<Launch *>(arg);
    const ChildSpec &spec = *launch->spec;
    for (int sig = 1; sig <= kSignals; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;  // their action cannot change
        raw::call(SYS_rt_sigaction, sig, &launch->default_action, nullptr, sizeof(KernelSigset));
    }
    long failed = 0;
    // Every element set here, so that no compiler fills it with a call.
    int source[3] = {spec.redirect[0], spec.redirect[1], spec.redirect[2]};
    for (int target = 0; target < 3; ++target) {
        if (source[target] < 0 || !spec.move_first[target]) continue;
        failed = raw::call(SYS_fcntl, source[target], F_DUPFD_CLOEXEC, 3);
        if (failed < 0) goto end;
        source[target] = static_cast<int>(failed);
    }
    for (int target = 0; target < 3; ++target) {
        const int fd = source[target];
        if (fd < 0) continue;
        // A descriptor that already is the standard one keeps its place;
        // the library's files are close-on-exec, so that flag is cleared.
        failed = fd == target ? raw::call(SYS_fcntl, target, F_SETFD, 0) : raw::call(SYS_dup3, fd, target, 0);
        if (failed < 0) goto end;
    }
    raw::call(SYS_rt_sigprocmask, SIG_SETMASK, &launch->no_signals, nullptr, sizeof(KernelSigset));
    failed = raw::call(SYS_execve, spec.path, spec.argv, spec.envp);
end:
    // A redirection failed or the program could not be started: its errno
    // is the exit status.
    launch->start_error = static_cast<int>(-failed);
    exit_child(-failed);
}

// The intermediate child, with every signal still blocked: it starts the
// program, waits for it and writes its wait status into the record. A
// program whose clone failed never ran: that is a failure, not a status.
LCUTIL_CHILD_CODE int supervise_program(void *arg) {
    Launch *const launch = static_cast<Launch *>(arg);
    raw::call(SYS_rt_sigaction, SIGCHLD, &launch->default_action, nullptr, sizeof(KernelSigset));
    const long program = raw::clone(become_program, launch, launch->program_stack,
                                    CLONE_VM | CLONE_VFORK | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD,
                                    const_cast<int *>(&launch->program_tid));
    long waited = program;
    int status = 0;
    if (program > 0) {
        // The program has called execve or ended: this task needs none of
        // the caller's descriptors any more (a kernel without close_range,
        // before Linux 5.9, keeps sharing them until the program ends).
        raw::call(SYS_close_range, 0, ~0U, CLOSE_RANGE_UNSHARE);
        do {
            waited = raw::call(SYS_wait4, program, &status, kWaitAnyKind, nullptr);
        } while (waited == -EINTR);
    }
    if (program > 0 && waited == program) {
        launch->program_status = status;
        launch->report = kProgramEnded;
    } else {
        launch->error = static_cast<int>(-waited);
        launch->report = kFailed;
    }
    return 0;
}

#undef LCUTIL_CHILD_CODE

long set_mask(const KernelSigset *set, KernelSigset *previous) {
    return raw::call(SYS_rt_sigprocmask, SIG_SETMASK, set, previous, sizeof(KernelSigset));
}

// raw::clone with every signal blocked in the calling thread, the caller's
// mask restored right after, whatever the clone gave.
long clone_blocked(int (*child)(void *), Launch &launch, char *stack, unsigned long flags, volatile int *tid) {
    KernelSigset all_signals, caller_mask;
    for (unsigned long &word : all_signals.word) word = ~0UL;
    set_mask(&all_signals, &caller_mask);
    const long pid = raw::clone(child, &launch, stack, flags, const_cast<int *>(tid));
    set_mask(&caller_mask, nullptr);
    return pid;
}

// The wait names the child, so the caller's other children are not reaped.
// 0 or -errno.
int wait_for(long child, int *status) {
    for (;;) {
        if (waitpid(static_cast<pid_t>(child), status, kWaitAnyKind) == child) return 0;
        if (errno != EINTR) return -errno;
    }
}

bool sigchld_at_default() {
    struct sigaction current;  // filled whole by a call that succeeds
    if (sigaction(SIGCHLD, nullptr, &current) != 0) return true;
    return current.sa_handler == SIG_DFL && (current.sa_flags & SA_NOCLDWAIT) == 0;
}

int run_direct(Launch &launch, ChildEnd *end) {
    const long pid = clone_blocked(become_program, launch, launch.program_stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                                   nullptr);
    if (pid < 0) return static_cast<int>(pid);
    const int waited = wait_for(pid, &end->status);
    end->start_error = launch.start_error;
    return waited;
}

// Blocks until the kernel has cleared the word, which it does when the
// task whose id it holds stops using the caller's memory.
void wait_until_cleared(volatile int *word) {
    for (;;) {
        const int seen = *word;
        if (seen == 0) return;
        raw::call(SYS_futex, const_cast<int *>(word), FUTEX_WAIT, seen, nullptr);
    }
}

// The intermediate's clone refused (qemu-user refuses a child without exit
// signal): the caller takes the direct child instead.
constexpr int kIntermediateRefused = 1;

// 0, -errno, or kIntermediateRefused. Valgrind supports only thread
// creation, fork and vfork: there the intermediate is a copy of the
// caller, the record is in memory shared with that copy, and no task of
// the call runs on the caller's own memory.
int run_supervised(Launch &launch, char *stack, bool under_valgrind, ChildEnd *end) {
    const unsigned long flags =
        under_valgrind ? 0 : CLONE_VM | CLONE_FILES | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    const long pid = clone_blocked(supervise_program, launch, stack, flags, &launch.intermediate_tid);
    if (pid == -EINVAL) return kIntermediateRefused;
    if (pid < 0) return static_cast<int>(pid);
    int intermediate_status = 0;
    const int waited = wait_for(pid, &intermediate_status);
    if (!under_valgrind) {
        // The intermediate, when it was not reaped, and a program child it
        // made, when it was killed before that child reached execve, may
        // still run on the mapping.
        wait_until_cleared(&launch.intermediate_tid);
        wait_until_cleared(&launch.program_tid);
    }
    if (waited < 0) return waited;
    switch (launch.report) {
    case kProgramEnded:
        end->status = launch.program_status;
        end->start_error = launch.start_error;
        return 0;
    case kFailed:
        return -launch.error;
    default:
        // Ended by a signal (SIGKILL, a seccomp kill) before it could say
        // what became of the program.
        return -EINTR;
    }
}

}  // namespace

int run_and_wait(const ChildSpec &spec, ChildEnd *end) {
    *end = ChildEnd{};
    if (sigchld_at_default()) {
        // The calling thread is suspended until the direct child calls
        // execve or ends, so the child may run on this frame: no mapping
        // to make and unmap per call.
        alignas(16) char stack[kDirectStackSize];
        Launch launch{};
        launch.spec = &spec;
        launch.program_stack = stack + sizeof stack;
        return run_direct(launch, end);
    }
    // The intermediate runs beside the caller, whose signal handlers keep
    // running meanwhile: its stack and record are in a mapping of the
    // library's own. [program stack][guard page][intermediate
    // stack][record page]
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = 2 * kStackSize + 2 * page;
    const bool under_valgrind = LCUTIL_UNDER_VALGRIND();
    void *mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         (under_valgrind ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return -errno;
    char *const base = static_cast<char *>(mapping);
    char *const guard = base + kStackSize;
    char *const intermediate_stack = guard + page + kStackSize;
    // The mapping is fresh, so all zero: no signal, every action SIG_DFL.
    Launch *const launch = reinterpret_cast<Launch *>(intermediate_stack);
    launch->spec = &spec;
    launch->program_stack = guard;

    int result = mprotect(guard, page, PROT_NONE) == 0 ? run_supervised(*launch, intermediate_stack, under_valgrind, end)
                                                       : -errno;
    if (result == kIntermediateRefused) result = run_direct(*launch, end);
    munmap(mapping, size);
    return result;
}

}  // namespace lcutil
