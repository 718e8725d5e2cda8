// The child the family creates belongs to the library alone and starts
// clean, whatever signal set-up, size, memory advice and descriptor count
// the caller has, and runs nothing but the library's own instructions.
// Some cases need what only a kernel of the card's kind gives (a child
// without exit signal, a child that shares the caller's memory, seccomp):
// where the program finds them missing at run time (qemu-user refuses a
// clone with exit signal 0; Valgrind turns a shared-memory clone into a
// copy) those cases skip and say why.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "clone_filter.h"
#include "sigchld_setups.h"
#include "exec_test_support.h"
#include "own_process.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

using namespace exec_test;
using test_support::in_own_process;
using test_support::skip_or_fail_on;

namespace {

// What this process finds at run time, before any test (see main).
bool children_without_exit_signal = true;  // false under qemu-user
bool under_valgrind = false;

constexpr char kNoChildWithoutExitSignal[] =
    "this system refuses a clone with exit signal 0 (EINVAL: qemu-user), so the library creates the direct child "
    "whatever SIGCHLD's disposition and a copy, not a shared-memory child";

class ChildState : public ExecTest {};

// Skips the case where the library's children cannot share the caller's
// memory: qemu-user and Valgrind make each child a copy.
#define SKIP_UNLESS_SHARED_MEMORY_CHILDREN()                                                    \
    do {                                                                                        \
        if (!children_without_exit_signal) GTEST_SKIP() << kNoChildWithoutExitSignal;           \
        if (under_valgrind) GTEST_SKIP() << "Valgrind makes the library's children copies of the caller"; \
    } while (0)

using test_support::CallerSetup;
using test_support::plain_child_keeps_status;
using test_support::ReaperThread;
using test_support::SigchldAction;

TEST_F(ChildState, EveryChildsTrueStatusWhateverTheCallersSigchld) {
    if (!children_without_exit_signal) GTEST_SKIP() << kNoChildWithoutExitSignal;
    SigchldAction ignored(SIG_IGN, 0);
    SigchldAction no_zombies(SIG_DFL, SA_NOCLDWAIT);
    ReaperThread reaper;
    const struct {
        const char *name;
        CallerSetup &setup;
    } cases[] = {
        {"SIGCHLD ignored", ignored},
        {"SA_NOCLDWAIT", no_zombies},
        {"a handler on another thread reaps every child", reaper},
    };
    // Under Valgrind each child costs some hundred times more.
    const int kCalls = under_valgrind ? 60 : 300;
    for (const auto &c : cases) {
        c.setup.install();
        EXPECT_FALSE(plain_child_keeps_status()) << c.name << ": the set-up took no status away";
        int wrong = 0;
        for (int i = 0; i < kCalls; ++i) {
            const int expected = (i * 7) % 256;
            const std::string code = std::to_string(expected);
            int result;
            if (i % 2 == 0) {
                Argv argv{"probe", "exit", code};
                result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
            } else {
                const std::string line = kProbe + " exit " + code;
                result = execute_cmd_with_io_debug(line.c_str(), nullptr, nullptr, nullptr, nullptr);
            }
            if (result != expected) ++wrong;
        }
        Argv killed{"probe", "signal", "15"};
        EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), killed.get(), stdin, stdout, stderr, nullptr), -1)
            << c.name;
        c.setup.remove();
        EXPECT_EQ(wrong, 0) << c.name << ": wrong results out of " << kCalls;
    }
    EXPECT_TRUE(no_child_left()) << "a child was left unreaped";
}

// The caller's signal state, as far as the test sets it.
struct SignalState {
    sigset_t mask;
    void (*action[4])(int);
    bool operator==(const SignalState &other) const {
        for (int sig = 1; sig < 65; ++sig)
            if (sigismember(&mask, sig) != sigismember(&other.mask, sig)) return false;
        return memcmp(action, other.action, sizeof action) == 0;
    }
};
// The kernel's last signal, 64, ignored as well: the reset covers every one.
constexpr int kLastSignal = 64;
constexpr int kActedOn[4] = {SIGPIPE, SIGHUP, SIGUSR2, kLastSignal};

SignalState signal_state() {
    SignalState state{};
    pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
    for (int i = 0; i < 4; ++i) {
        struct sigaction current {};
        sigaction(kActedOn[i], nullptr, &current);
        state.action[i] = current.sa_handler;
    }
    return state;
}

void on_usr2(int) {}

std::atomic<int> fork_handlers_run{0};
void count_fork_handler() { fork_handlers_run.fetch_add(1); }

// A caller that blocks SIGTERM, SIGUSR1 and SIGCHLD, ignores SIGPIPE,
// SIGHUP and signal 64 and handles SIGUSR2 starts a program as init would: an empty
// mask, nothing ignored; and keeps its own state. Both ways of creating
// the child: SIGCHLD at its default and SIGCHLD handled.
TEST_F(ChildState, ProgramStartsWithEmptyMaskAndDefaultActionsCallerKeepsItsOwn) {
    static bool atfork_registered = false;
    if (!atfork_registered) {
        ASSERT_EQ(pthread_atfork(count_fork_handler, count_fork_handler, count_fork_handler), 0);
        atfork_registered = true;
    }
    sigset_t blocked, previous_mask;
    sigemptyset(&blocked);
    for (int sig : {SIGTERM, SIGUSR1, SIGCHLD}) sigaddset(&blocked, sig);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
    struct sigaction previous[4];
    for (int i = 0; i < 4; ++i) {
        struct sigaction action {};
        action.sa_handler = kActedOn[i] == SIGUSR2 ? on_usr2 : SIG_IGN;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(kActedOn[i], &action, &previous[i]), 0);
    }

    SigchldAction handled(on_usr2, 0);
    for (bool sigchld_handled : {false, true}) {
        if (sigchld_handled) handled.install();
        const SignalState before = signal_state();
        const std::string out = path(sigchld_handled ? "handled" : "default");
        Argv argv{"probe", "sigstate"};
        EXPECT_EQ(execute_cmd_argv_with_io_debug(kProbe.c_str(), argv.get(), nullptr, out.c_str(), nullptr, nullptr),
                  0);
        EXPECT_EQ(read_file(out), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n")
            << (sigchld_handled ? "SIGCHLD handled" : "SIGCHLD at its default");
        EXPECT_TRUE(signal_state() == before) << "the caller's mask or actions changed";
        if (sigchld_handled) handled.remove();
    }
    EXPECT_EQ(fork_handlers_run.load(), 0) << "pthread_atfork handlers ran";

    for (int i = 0; i < 4; ++i) sigaction(kActedOn[i], &previous[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

// The memory this process could still take without pressing on the rest
// of the machine, in MiB.
long available_mib() {
    FILE *meminfo = fopen("/proc/meminfo", "r");
    if (meminfo == nullptr) return 0;
    char line[128];
    long kib = 0;
    while (fgets(line, sizeof line, meminfo) != nullptr)
        if (sscanf(line, "MemAvailable: %ld kB", &kib) == 1) break;
    fclose(meminfo);
    return kib / 1024;
}

// A parent with 1 GiB and with 4 GiB resident in 4 KiB pages (the card's
// pages) gets the same results from every form of the family as a small
// one, whichever way the child is created.
TEST_F(ChildState, LargeParentGetsTheSameResults) {
    if (under_valgrind) GTEST_SKIP() << "Valgrind would shadow gibibytes of the parent";
    for (const size_t mib : {size_t{1024}, size_t{4096}}) {
        if (mib > 1024 && sizeof(void *) < 8) {
            printf("skipped the %zu MiB parent: a 32-bit process cannot hold it\n", mib);
            continue;
        }
        if (available_mib() < static_cast<long>(mib) + 2048) {
            printf("skipped the %zu MiB parent: the machine has %ld MiB available, it needs %zu\n", mib,
                   available_mib(), mib + 2048);
            continue;
        }
        const size_t resident = mib << 20;
        void *memory = mmap(nullptr, resident, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED) << mib << " MiB";
        madvise(memory, resident, MADV_NOHUGEPAGE);
#if defined(__SANITIZE_THREAD__)
        // Pages written by the kernel get no ThreadSanitizer shadow.
        ASSERT_EQ(madvise(memory, resident, MADV_POPULATE_WRITE), 0);
#else
        for (size_t at = 0; at < resident; at += 4096) static_cast<volatile char *>(memory)[at] = 1;
#endif
        const struct {
            std::string words;
            int expected;
        } cases[] = {
            {"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"signal 9", -1},
        };
        for (Sigchld setup : kBothSigchldSetups) {
            const SigchldSetup sigchld(setup);
            for (const auto &c : cases) {
                const std::string line = kProbe + " " + c.words;
                EXPECT_EQ(execute_cmd_with_io_debug(line.c_str(), nullptr, nullptr, nullptr, nullptr), c.expected)
                    << c.words << ", " << mib << " MiB, " << describe(setup);
                const std::string word = c.words.substr(c.words.find(' ') + 1);
                Argv argv{"probe", c.words.substr(0, c.words.find(' ')), word};
                EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr),
                          c.expected)
                    << c.words << ", " << mib << " MiB, " << describe(setup);
            }
            Argv missing{"missing"};
            EXPECT_EQ(execute_cmd_argv_debug(path("missing").c_str(), missing.get(), stdin, stdout, stderr, nullptr),
                      ENOENT)
                << mib << " MiB, " << describe(setup);
        }
        munmap(memory, resident);
    }
    EXPECT_TRUE(no_child_left());
}

// A program path and argument vector in memory that a copy of the caller
// would not have (MADV_DONTFORK) or would see zeroed (MADV_WIPEONFORK):
// the library's children share the caller's memory, so the program runs
// with its own exit status.
TEST_F(ChildState, ProgramPathAndArgumentsInMemoryThatACopyWouldLack) {
    SKIP_UNLESS_SHARED_MEMORY_CHILDREN();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const int advice : {MADV_DONTFORK, MADV_WIPEONFORK}) {
        for (Sigchld setup : kBothSigchldSetups) {
            const SigchldSetup sigchld(setup);
            char *memory = static_cast<char *>(
                mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            ASSERT_NE(memory, MAP_FAILED);
            char **argv = reinterpret_cast<char **>(memory);
            char *text = memory + 4 * sizeof(char *);
            auto place = [&text](const std::string &word) {
                char *at = text;
                memcpy(at, word.c_str(), word.size() + 1);
                text += word.size() + 1;
                return at;
            };
            char *program = place(kProbe);
            argv[0] = place("probe");
            argv[1] = place("exit");
            argv[2] = place("3");
            argv[3] = nullptr;
            ASSERT_EQ(madvise(memory, page, advice), 0);
            const char *name = advice == MADV_DONTFORK ? "MADV_DONTFORK" : "MADV_WIPEONFORK";
            EXPECT_EQ(execute_cmd_argv_debug(program, argv, stdin, stdout, stderr, nullptr), 3)
                << name << ", " << describe(setup);
            munmap(memory, page);
        }
    }
    EXPECT_TRUE(no_child_left());
}

// With every descriptor the limit allows in use, the program still runs,
// whichever way the child is created: the library needs no descriptor of
// its own to start it.
TEST_F(ChildState, WithTheDescriptorLimitReachedTheProgramStillRuns) {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    const int open_errno = errno;
    int results[2];
    for (Sigchld setup : kBothSigchldSetups) {
        const SigchldSetup sigchld(setup);
        Argv argv{"probe", "exit", "3"};
        results[setup == Sigchld::kCaught] =
            execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
    }
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(open_errno, EMFILE);
    EXPECT_EQ(results[0], 3) << describe(Sigchld::kDefault);
    EXPECT_EQ(results[1], 3) << describe(Sigchld::kCaught);
}

// Records every call of syscall() and clone() that a child of the test
// program makes: this program defines both, forwarding to the C
// library's, as a preload (a sanitizer, a tracer) would.
pid_t test_program_pid = getpid();
std::atomic<bool> recording{false};
int recorded_calls[2] = {-1, -1};

using SyscallFn = long (*)(long, ...);
using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);

SyscallFn real_syscall() {
    static const auto real = reinterpret_cast<SyscallFn>(dlsym(RTLD_NEXT, "syscall"));
    return real;
}

void record_if_in_a_child(const char *what) {
    if (!recording.load(std::memory_order_relaxed)) return;
    if (real_syscall()(SYS_getpid) == test_program_pid) return;
    real_syscall()(SYS_write, recorded_calls[1], what, 1);
}

}  // namespace

extern "C" long syscall(long number, ...) noexcept {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long &arg : a) arg = va_arg(args, long);
    va_end(args);
    record_if_in_a_child("s");
    return real_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) noexcept {
    static const auto real = reinterpret_cast<CloneFn>(dlsym(RTLD_NEXT, "clone"));
    va_list args;
    va_start(args, arg);
    void *parent_tid = va_arg(args, void *);
    void *tls = va_arg(args, void *);
    void *child_tid = va_arg(args, void *);
    va_end(args);
    record_if_in_a_child("c");
    return real(fn, stack, flags, arg, parent_tid, tls, child_tid);
}

namespace {

// The library's children make their system calls with its own
// instructions: a program's (or a preload's) syscall and clone are never
// entered in a child, on either way of creating it, whether the program
// starts, fails to start or cannot have its streams.
TEST_F(ChildState, ChildrenCallNeitherTheProgramsSyscallNorItsClone) {
    ASSERT_EQ(pipe2(recorded_calls, O_CLOEXEC | O_NONBLOCK), 0);
    FILE *out = fopen(path("out").c_str(), "w");
    ASSERT_NE(out, nullptr);
    // Opened last, so that no later open takes its number again.
    FILE *closed_behind_its_back = fopen(path("closed").c_str(), "w");
    ASSERT_NE(closed_behind_its_back, nullptr);
    close(fileno(closed_behind_its_back));
    int results[2][3];
    recording = true;
    for (Sigchld setup : kBothSigchldSetups) {
        const SigchldSetup sigchld(setup);
        Argv argv{"probe", "exit", "4"};
        Argv missing{"missing"};
        int *result = results[setup == Sigchld::kCaught];
        result[0] = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, out, out, nullptr);
        result[1] = execute_cmd_argv_debug(path("missing").c_str(), missing.get(), stdin, stdout, stderr, nullptr);
        result[2] = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, closed_behind_its_back, stderr, nullptr);
    }
    recording = false;
    fclose(out);
    fclose(closed_behind_its_back);
    char calls[64] = {};
    const ssize_t n = read(recorded_calls[0], calls, sizeof calls - 1);
    close(recorded_calls[0]);
    close(recorded_calls[1]);
    EXPECT_LE(n, 0) << "calls made in a child (s: syscall, c: clone): " << calls;
    for (Sigchld setup : kBothSigchldSetups) {
        const int *result = results[setup == Sigchld::kCaught];
        EXPECT_EQ(result[0], 4) << describe(setup);
        EXPECT_EQ(result[1], ENOENT) << describe(setup);
        EXPECT_EQ(result[2], EBADF) << describe(setup);
    }
}

using test_support::filter_clone;

std::string sigset_text(const sigset_t &set) {
    std::string text;
    for (int sig = 1; sig < 65; ++sig)
        if (sigismember(&set, sig) == 1) text += std::to_string(sig) + " ";
    return text;
}

constexpr char kNoFilter[] = "skip: a seccomp filter cannot be installed here (qemu-user and Valgrind refuse one)";

// A child that cannot be created: -1, the clone's errno, and the caller's
// own signal mask as it was, whichever way the child was to be created.
// EPERM is -1 as the raw call gives it, which must not pass for a child.
TEST_F(ChildState, FailedCreationGivesMinusOneItsErrnoAndTheCallersMask) {
    if (under_valgrind) GTEST_SKIP() << kNoFilter + 6;
    for (const int clone_errno : {EAGAIN, EPERM}) {
        SCOPED_TRACE("clone errno " + std::to_string(clone_errno));
        skip_or_fail_on(in_own_process([clone_errno] {
            if (!filter_clone(0, 0, SECCOMP_RET_ERRNO | clone_errno)) return std::string(kNoFilter);
            sigset_t blocked, before, after;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGUSR1);
            sigaddset(&blocked, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            std::string failed;
            for (Sigchld setup : kBothSigchldSetups) {
                const SigchldSetup sigchld(setup);
                pthread_sigmask(SIG_SETMASK, nullptr, &before);
                Argv argv{"probe", "exit", "0"};
                errno = 0;
                const int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
                const int error = errno;
                pthread_sigmask(SIG_SETMASK, nullptr, &after);
                if (result != -1) failed += std::string(describe(setup)) + ": result " + std::to_string(result) + "; ";
                if (error != clone_errno)
                    failed += std::string(describe(setup)) + ": errno " + std::to_string(error) + "; ";
                if (sigset_text(before) != sigset_text(after))
                    failed += std::string(describe(setup)) + ": mask " + sigset_text(before) + "became " +
                              sigset_text(after) + "; ";
            }
            return failed;
        }));
    }
}

// Only the program's clone fails (a filter on clones with CLONE_VFORK; the
// intermediate's clone has none): the program never ran, and the call says
// so as for a child that could not be created at all, whichever way the
// child was to be created: -1 with that clone's errno.
TEST_F(ChildState, ProgramsCloneFailingAloneGivesMinusOneAndItsErrno) {
    if (under_valgrind) GTEST_SKIP() << kNoFilter + 6;
    const std::string marker = path("ran");
    for (const int clone_errno : {EPERM, EAGAIN, ENOSYS}) {
        SCOPED_TRACE("clone errno " + std::to_string(clone_errno));
        skip_or_fail_on(in_own_process([clone_errno, &marker] {
            if (!filter_clone(CLONE_VFORK, CLONE_VFORK, SECCOMP_RET_ERRNO | clone_errno))
                return std::string(kNoFilter);
            std::string failed;
            for (Sigchld setup : kBothSigchldSetups) {
                const SigchldSetup sigchld(setup);
                Argv argv{"probe", "touch", marker};
                errno = 0;
                const int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
                const int error = errno;
                const std::string where = std::string(describe(setup)) + ": ";
                if (result != -1) failed += where + "result " + std::to_string(result) + "; ";
                if (error != clone_errno) failed += where + "errno " + std::to_string(error) + "; ";
                if (file_exists(marker)) failed += where + "the program ran; ";
                if (!no_child_left()) failed += where + "a child was left; ";
            }
            return failed;
        }));
    }
}

// The tasks (threads included) whose real user is uid, from /proc.
int tasks_of(uid_t uid) {
    int tasks = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (const dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        FILE *status = fopen(("/proc/" + std::string(entry->d_name) + "/status").c_str(), "r");
        if (status == nullptr) continue;
        char line[256];
        unsigned long real_uid = ~0UL;
        int threads = 0;
        while (fgets(line, sizeof line, status) != nullptr) {
            sscanf(line, "Uid: %lu", &real_uid);
            sscanf(line, "Threads: %d", &threads);
        }
        fclose(status);
        if (real_uid == uid) tasks += threads;
    }
    closedir(proc);
    return tasks;
}

// A process limit one task short of what the call needs (one child with
// SIGCHLD at its default, two when it is caught), as an unprivileged user:
// -1 with EAGAIN and the program never ran; one task more and it runs. The
// limit counts this user's tasks, so the test counts them in a user
// namespace of its own, where it is the only one (or, without one, as a
// user that has no other task).
TEST_F(ChildState, ProcessLimitOneShortGivesMinusOneAndEagain) {
    const std::string marker = path("ran");
    chmod(dir_.c_str(), 0777);  // the unprivileged user writes the marker here
    skip_or_fail_on(in_own_process([&marker] {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            return std::string("skip: root cannot become an unprivileged user here");
        if (access(kProbe.c_str(), X_OK) != 0)
            return std::string("skip: an unprivileged user cannot run the probe from this build directory");
        // Without a user namespace (the card's kernel may have none) the
        // count is the user's across the system: fine when this process
        // is its only task.
        const int unshared = unshare(CLONE_NEWUSER) == 0 ? 0 : errno;
        if (unshared != 0 && tasks_of(getuid()) != 1)
            return "skip: no user namespace (" + std::string(strerror(unshared)) +
                   ") and other tasks of this user, which the limit would count too";
        // A leak check at the program's exit would need a task of its own.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::string failed;
        for (Sigchld setup : kBothSigchldSetups) {
            const SigchldSetup sigchld(setup);
            // qemu-user refuses the intermediate: one child then as well.
            const rlim_t needed = setup == Sigchld::kCaught && children_without_exit_signal ? 2 : 1;
            for (const rlim_t more : {rlim_t{0}, rlim_t{1}}) {
                struct rlimit limit {};
                getrlimit(RLIMIT_NPROC, &limit);
                limit.rlim_cur = needed + more;  // this process is one task, the call's children the rest
                if (setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("skip: the limit cannot be set");
                unlink(marker.c_str());
                Argv argv{"probe", "touch", marker};
                errno = 0;
                const int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
                const int error = errno;
                const std::string where =
                    std::string(describe(setup)) + ", limit " + std::to_string(needed + more) + ": ";
                const bool ran = file_exists(marker);
                if (more == 0 && (result != -1 || error != EAGAIN || ran))
                    failed += where + "result " + std::to_string(result) + ", errno " + std::to_string(error) +
                              (ran ? ", the program ran; " : "; ");
                if (more == 1 && (result != 0 || !ran)) failed += where + "result " + std::to_string(result) + "; ";
                if (!no_child_left()) failed += where + "a child was left; ";
            }
        }
        return failed;
    }));
}

// The intermediate child killed before it started the program (here by a
// seccomp filter that kills the task making the program's clone): the
// call fails and says so, with errno EINTR, and leaves no child.
TEST_F(ChildState, IntermediateKilledBeforeTheProgramStartsGivesEintr) {
    if (under_valgrind) GTEST_SKIP() << kNoFilter + 6;
    if (!children_without_exit_signal) GTEST_SKIP() << kNoChildWithoutExitSignal;
    skip_or_fail_on(in_own_process([] {
        constexpr uint32_t kProgramsClone = CLONE_VM | CLONE_VFORK | SIGCHLD;
        if (!filter_clone(CLONE_VM | CLONE_VFORK | CSIGNAL, kProgramsClone, SECCOMP_RET_KILL_THREAD))
            return std::string(kNoFilter);
        const SigchldSetup sigchld(Sigchld::kCaught);
        Argv argv{"probe", "exit", "0"};
        errno = 0;
        const int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
        const int error = errno;
        std::string failed;
        if (result != -1) failed += "result " + std::to_string(result) + "; ";
        if (error != EINTR) failed += "errno " + std::to_string(error) + "; ";
        if (!no_child_left()) failed += "a child was left; ";
        return failed;
    }));
}

// A kernel that refuses the intermediate child (qemu-user: a clone with
// exit signal 0 gives EINVAL) gets the direct child instead.
TEST_F(ChildState, RefusedIntermediateFallsBackToTheDirectChild) {
    if (under_valgrind) GTEST_SKIP() << kNoFilter + 6;
    skip_or_fail_on(in_own_process([] {
        // Only a clone like the intermediate's: a program's own threads
        // (a sanitizer's at exit) share descriptors and are not refused.
        // (LeakSanitizer's own tracer in the program shares the caller's
        // file system information as well, and is let through too.)
        if (!filter_clone(CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_FS | CLONE_THREAD | CLONE_PARENT_SETTID | CSIGNAL,
                          CLONE_VM | CLONE_FILES | CLONE_PARENT_SETTID, SECCOMP_RET_ERRNO | EINVAL))
            return std::string(kNoFilter);
        const SigchldSetup sigchld(Sigchld::kCaught);
        Argv argv{"probe", "exit", "5"};
        const int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
        std::string failed;
        if (result != 5) failed += "result " + std::to_string(result) + "; ";
        if (!no_child_left()) failed += "a child was left; ";
        return failed;
    }));
}


}  // namespace

int main(int argc, char **argv) {
    children_without_exit_signal = test_support::children_without_exit_signal_work();
#if __has_include(<valgrind/valgrind.h>)
    under_valgrind = RUNNING_ON_VALGRIND != 0;
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
