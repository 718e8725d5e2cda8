// The child is created with clone(CLONE_VM | CLONE_VFORK) on a stack of its
// own: it shares the caller's memory until execve, so its cost does not
// grow with the caller's resident size, and a large process can run
// programs even when memory is committed strictly.
//
// The child runs on the caller's memory with the caller's thread pointer,
// so it may call nothing that could bind a symbol lazily or take a lock:
// only syscall(), which the parent calls just before the clone, and the
// records prepared for it here. Every signal is blocked around the clone,
// so that no handler of the caller ever runs in the child.
//
// When the caller's SIGCHLD is not at its default (ignored, SA_NOCLDWAIT,
// or a handler that may reap any child), the kernel or the handler could
// take the program's status. The program is then started by an
// intermediate child created without an exit signal: waitpid(-1, ...)
// does not see it, the kernel does not reap it, and it hands the program's
// status back through a pipe.
#include "exec/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lcutil {
namespace {

constexpr int kWaitAnyKind = 0x40000000;  // __WALL: also a child without exit signal
constexpr int kSignals = 64;
constexpr size_t kStackSize = size_t{16} * 1024;

// The kernel's signal set, which glibc's sigset_t and sigfillset do not
// match: glibc leaves out its own signals 32 and 33.
struct KernelSigset {
    unsigned long word[kSignals / (8 * sizeof(unsigned long))];
};

// The kernel's sigaction record, all zero: SIG_DFL, no flags, an empty
// mask. Larger than the record of any target.
struct KernelSigaction {
    unsigned long word[8];
};

// What the children read; prepared by the parent, since they may not
// initialise anything through a call of their own.
struct Launch {
    const ChildSpec *spec;
    int *caller_errno;  // the errno that syscall() sets, the caller thread's
    KernelSigset all_signals;
    KernelSigset no_signals;
    KernelSigaction default_action;
    char *program_stack;  // top of the program child's stack
    char *supervisor_stack;
    int status_pipe;  // the intermediate child's end
};

long raw_sigprocmask(const KernelSigset *set, KernelSigset *previous) {
    return syscall(SYS_rt_sigprocmask, SIG_SETMASK, set, previous, sizeof(KernelSigset));
}

// The child that becomes the program. Its actions are reset before its
// mask is cleared, so a pending signal meets the default action only.
#define LCUTIL_CHILD_CODE __attribute__((noinline, no_sanitize("address", "undefined", "thread")))
LCUTIL_CHILD_CODE int become_program(void *arg) {
    const Launch &launch = *static_cast<const Launch *>(arg);
    for (int sig = 1; sig <= kSignals; ++sig)
        syscall(SYS_rt_sigaction, sig, &launch.default_action, nullptr, sizeof(KernelSigset));
    for (int target = 0; target < 3; ++target) {
        const int fd = launch.spec->redirect[target];
        if (fd < 0) continue;
        // A descriptor that already is the standard one keeps its place;
        // the library's files are close-on-exec, so that flag is cleared.
        if (fd == target) {
            syscall(SYS_fcntl, target, F_SETFD, 0);
        } else {
            syscall(SYS_dup3, fd, target, 0);
        }
    }
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &launch.no_signals, nullptr, sizeof(KernelSigset));
    syscall(SYS_execve, launch.spec->path, launch.spec->argv, launch.spec->envp);
    // The program could not be started: its errno is the exit status.
    syscall(SYS_exit_group, *launch.caller_errno);
    return 0;
}

// The intermediate child: a copy of the caller (no shared memory) with
// every signal still blocked. It starts the program, waits for it and
// writes its wait status into the pipe.
LCUTIL_CHILD_CODE int supervise_program(void *arg) {
    const Launch &launch = *static_cast<const Launch *>(arg);
    syscall(SYS_rt_sigaction, SIGCHLD, &launch.default_action, nullptr, sizeof(KernelSigset));
    const int program = clone(become_program, launch.program_stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              const_cast<Launch *>(&launch));
    int status = 0;
    if (program > 0 && syscall(SYS_wait4, program, &status, kWaitAnyKind, nullptr) == program)
        syscall(SYS_write, launch.status_pipe, &status, sizeof status);
    syscall(SYS_exit_group, 0);
    return 0;
}

#undef LCUTIL_CHILD_CODE

// clone with every signal blocked in the calling thread, the caller's mask
// restored right after. errno is the clone's on failure and the caller's
// own otherwise (a shared-memory child may have set it).
pid_t clone_blocked(int (*child)(void *), char *stack, int flags, Launch &launch) {
    const int caller_errno = errno;
    KernelSigset caller_mask;
    raw_sigprocmask(&launch.all_signals, &caller_mask);
    const pid_t pid = clone(child, stack, flags, &launch);
    const int clone_errno = errno;
    raw_sigprocmask(&caller_mask, nullptr);
    errno = pid < 0 ? clone_errno : caller_errno;
    return pid;
}

// The wait names the child, so the caller's other children are not reaped.
bool wait_for(pid_t child, int *status) {
    for (;;) {
        if (waitpid(child, status, kWaitAnyKind) == child) return true;
        if (errno != EINTR) return false;
    }
}

bool sigchld_at_default() {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0) return true;
    return current.sa_handler == SIG_DFL && (current.sa_flags & SA_NOCLDWAIT) == 0;
}

bool run_direct(Launch &launch, int *status) {
    const pid_t pid = clone_blocked(become_program, launch.program_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, launch);
    return pid > 0 && wait_for(pid, status);
}

enum class Supervised { kDone, kFailed, kUnsupported };

Supervised run_supervised(Launch &launch, int *status) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Supervised::kFailed;
    launch.status_pipe = pipe_fds[1];
    const pid_t pid = clone_blocked(supervise_program, launch.supervisor_stack, 0, launch);
    const int clone_errno = errno;
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        errno = clone_errno;
        // qemu-user refuses a child without exit signal.
        return clone_errno == EINVAL ? Supervised::kUnsupported : Supervised::kFailed;
    }
    int program_status = 0;
    ssize_t got;
    do {
        got = read(pipe_fds[0], &program_status, sizeof program_status);
    } while (got < 0 && errno == EINTR);
    const int read_errno = errno;
    close(pipe_fds[0]);
    int ignored;
    const bool reaped = wait_for(pid, &ignored);
    if (got != static_cast<ssize_t>(sizeof program_status)) {
        errno = got < 0 ? read_errno : ECHILD;
        return Supervised::kFailed;
    }
    if (!reaped) return Supervised::kFailed;
    *status = program_status;
    return Supervised::kDone;
}

}  // namespace

bool run_and_wait(const ChildSpec &spec, int *status) {
    void *stacks = mmap(nullptr, 2 * kStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED) return false;
    Launch launch{};
    launch.spec = &spec;
    launch.caller_errno = &errno;
    for (unsigned long &word : launch.all_signals.word) word = ~0UL;
    // Stacks grow down: each child starts at the top of its half.
    launch.program_stack = static_cast<char *>(stacks) + kStackSize;
    launch.supervisor_stack = static_cast<char *>(stacks) + 2 * kStackSize;

    bool done = false;
    Supervised supervised = Supervised::kUnsupported;
    if (!sigchld_at_default()) {
        supervised = run_supervised(launch, status);
        done = supervised == Supervised::kDone;
    }
    if (supervised == Supervised::kUnsupported) done = run_direct(launch, status);
    const int saved_errno = errno;
    munmap(stacks, 2 * kStackSize);
    errno = saved_errno;
    return done;
}

}  // namespace lcutil
