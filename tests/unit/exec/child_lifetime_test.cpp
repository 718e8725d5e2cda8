// With SIGCHLD caught, the program is started by an intermediate child that
// runs on the caller's memory beside it. Whatever ends a call (the
// intermediate reaped, killed at any moment, or not reaped at all), the call
// returns, and frees that memory, only once no task of it can still run
// there; and the intermediate keeps none of the caller's descriptors open
// while the program runs. Each case runs in a process of its own with an
// alarm, so that a lost wake-up fails within seconds.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "clone_filter.h"
#include "exec_test_support.h"
#include "own_process.h"
#include "sigchld_setups.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

using namespace exec_test;
using test_support::in_own_process;
using test_support::skip_or_fail_on;

namespace {

bool children_without_exit_signal = true;  // false under qemu-user
bool under_valgrind = false;

// What the library's waitpid for its intermediate child does while a case
// arms it, on the thread that armed it: kill the child first (after a spin
// that moves the moment), or fail with ECHILD without waiting.
enum class WaitFault { kNone, kKillFirst, kFailUnwaited };
thread_local WaitFault wait_fault = WaitFault::kNone;
thread_local long kill_delay_ns = 0;

// Busy for about ns nanoseconds: a sleep would move the moment by far more.
void spin_for(long ns) {
    struct timespec start {}, now {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do clock_gettime(CLOCK_MONOTONIC, &now);
    while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < ns);
}

using WaitpidFn = pid_t (*)(pid_t, int *, int);
WaitpidFn real_waitpid() {
    static const auto real = reinterpret_cast<WaitpidFn>(dlsym(RTLD_NEXT, "waitpid"));
    return real;
}

}  // namespace

// The library waits for its intermediate with __WALL, which it alone uses.
extern "C" pid_t waitpid(pid_t pid, int *status, int options) {
    if (pid > 0 && (options & __WALL) != 0) {
        if (wait_fault == WaitFault::kKillFirst) {
            spin_for(kill_delay_ns);
            kill(pid, SIGKILL);
        } else if (wait_fault == WaitFault::kFailUnwaited) {
            errno = ECHILD;
            return -1;
        }
    }
    return real_waitpid()(pid, status, options);
}

namespace {

constexpr char kNoIntermediate[] =
    "skip: the library's intermediate child shares the caller's memory only on a kernel that gives it "
    "(qemu-user refuses it, Valgrind makes it a copy)";
constexpr char kNoFilter[] = "skip: a seccomp filter cannot be installed here";

bool intermediate_shares_memory() { return children_without_exit_signal && !under_valgrind; }

// The parent of pid, from /proc (the field after the command's closing
// parenthesis and the state).
pid_t parent_of(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *stat = fopen(path.c_str(), "r");
    if (stat == nullptr) return -1;
    char text[512] = {};
    const size_t n = fread(text, 1, sizeof text - 1, stat);
    fclose(stat);
    text[n] = '\0';
    const char *end = strrchr(text, ')');
    int parent = -1;
    char state = 0;
    if (end == nullptr || sscanf(end + 1, " %c %d", &state, &parent) != 2) return -1;
    return parent;
}

// Every child left to this process, reaped: a text of those that did not
// end with exit status expected (an orphaned program that ran on memory the
// call had freed dies of SIGSEGV).
std::string reap_orphans(int expected) {
    int signalled = 0, other = 0, status = 0;
    while (real_waitpid()(-1, &status, __WALL) > 0) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == expected) continue;
        ++(WIFSIGNALED(status) ? signalled : other);
    }
    std::string wrong;
    if (signalled != 0) wrong += std::to_string(signalled) + " children died of a signal; ";
    if (other != 0) wrong += std::to_string(other) + " children exited with another status; ";
    return wrong;
}

// From now on this thread's execve calls wait until the descriptor
// returned lets them go on (a seccomp user notification); -1 when the
// kernel cannot do that here.
int hold_execve() {
    return test_support::filter_call(SYS_execve, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
}

// Long enough for a call that would wrongly return to have returned.
constexpr useconds_t kSettle = 300 * 1000;

// The intermediate killed while its program child waits in execve (held
// there by the test): the call does not return while that child still runs
// on the call's memory, then gives -1 with EINTR; the program, started after
// the intermediate died, runs as an orphan to its own end.
TEST(ChildLifetime, IntermediateKilledBeforeItsProgramLeftTheCallsMemory) {
    if (!intermediate_shares_memory()) GTEST_SKIP() << kNoIntermediate + 6;
    skip_or_fail_on(in_own_process(
        [] {
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            const SigchldSetup sigchld(Sigchld::kCaught);
            const int held = hold_execve();
            if (held < 0) return std::string(kNoFilter) + " (" + strerror(errno) + ")";
            std::atomic<bool> returned{false};
            bool returned_while_held = false;
            pid_t killed = -1;
            std::thread warden([&] {
                struct seccomp_notif request {};
                if (ioctl(held, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return;
                killed = parent_of(static_cast<pid_t>(request.pid));
                if (killed > 0) kill(killed, SIGKILL);
                usleep(kSettle);
                returned_while_held = returned.load();
                struct seccomp_notif_resp response {};
                response.id = request.id;
                response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                ioctl(held, SECCOMP_IOCTL_NOTIF_SEND, &response);
            });
            Argv argv{"probe", "exit", "7"};
            errno = 0;
            const int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
            const int error = errno;
            returned = true;
            warden.join();
            close(held);
            std::string failed;
            if (killed <= 0 || killed == getpid()) failed += "the intermediate was not found; ";
            if (returned_while_held) failed += "the call returned while its program child ran on its memory; ";
            if (result != -1 || error != EINTR)
                failed += "result " + std::to_string(result) + ", errno " + std::to_string(error) + "; ";
            return failed + reap_orphans(7);
        },
        20));
}

// The intermediate killed as soon as the caller starts waiting for it, at
// moments spread over its short life, many times: the memory the caller
// maps after each call is never written, no orphaned program dies of
// SIGSEGV, and each call gives -1 with EINTR or the program's own status.
TEST(ChildLifetime, IntermediateKilledAtAnyMomentLeavesNothingOnFreedMemory) {
    if (!intermediate_shares_memory()) GTEST_SKIP() << kNoIntermediate + 6;
    skip_or_fail_on(in_own_process(
        [] {
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            const SigchldSetup sigchld(Sigchld::kCaught);
            // The card's CPU runs under emulation here: fewer rounds.
            const int kRounds = sizeof(void *) == 8 ? 1000 : 200;
            // At least the library's mapping: two stacks and two pages.
            const size_t size = 2 * 16 * 1024 + 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
            std::vector<unsigned char *> later;
            std::string failed;
            int wrong_results = 0;
            Argv argv{"probe", "exit", "7"};
            for (int round = 0; round < kRounds; ++round) {
                wait_fault = WaitFault::kKillFirst;
                kill_delay_ns = (round % 50) * 2000L;  // over the intermediate's first 100 us
                errno = 0;
                const int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
                const int error = errno;
                wait_fault = WaitFault::kNone;
                if (!(result == 7 || (result == -1 && error == EINTR))) ++wrong_results;
                void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (memory == MAP_FAILED) return std::string("no memory for the check");
                memset(memory, 0x5a, size);
                later.push_back(static_cast<unsigned char *>(memory));
            }
            failed += reap_orphans(7);
            int written = 0;
            for (unsigned char *memory : later) {
                for (size_t i = 0; i < size; ++i)
                    if (memory[i] != 0x5a) {
                        ++written;
                        break;
                    }
                munmap(memory, size);
            }
            if (written != 0) failed += std::to_string(written) + " regions mapped after a call were written; ";
            if (wrong_results != 0) failed += std::to_string(wrong_results) + " wrong results; ";
            return failed;
        },
        120));
}

// The caller's wait for the intermediate fails without reaping it: the
// call still returns only once the intermediate has ended (with its
// program), with -1 and the wait's errno.
TEST(ChildLifetime, UnreapedIntermediateIsWaitedForBeforeTheCallReturns) {
    if (!intermediate_shares_memory()) GTEST_SKIP() << kNoIntermediate + 6;
    skip_or_fail_on(in_own_process(
        [] {
            const SigchldSetup sigchld(Sigchld::kCaught);
            int input[2], output[2];
            if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return std::string("no pipe");
            FILE *in = fdopen(input[0], "r");
            FILE *out = fdopen(output[1], "w");
            std::atomic<bool> returned{false};
            int result = 0, error = 0;
            std::thread caller([&] {
                wait_fault = WaitFault::kFailUnwaited;
                Argv argv{"probe", "cat"};
                result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), in, out, stderr, nullptr);
                error = errno;
                returned = true;
            });
            // The program is running once it has copied a byte.
            char byte = 'x';
            std::string failed;
            if (write(input[1], &byte, 1) != 1 || read(output[0], &byte, 1) != 1) failed += "the program did not run; ";
            usleep(kSettle);
            if (returned) failed += "the call returned while its intermediate ran on its memory; ";
            close(input[1]);  // the program ends, and the intermediate with it
            caller.join();
            fclose(in);
            fclose(out);
            close(output[0]);
            if (result != -1 || error != ECHILD)
                failed += "result " + std::to_string(result) + ", errno " + std::to_string(error) + "; ";
            return failed + reap_orphans(0);  // the unreaped intermediate ends with 0
        },
        20));
}

// The caller closes its end of a pipe while a call runs: the reader sees
// end-of-file at once, not when the program ends, whichever way the child
// was created; the program itself got the end close-on-exec, so only a
// copy of the caller's descriptors kept by the call could hold it.
TEST(ChildLifetime, CallerClosingAPipeEndDuringACallGivesEndOfFileAtOnce) {
    for (Sigchld setup : kBothSigchldSetups) {
        SCOPED_TRACE(describe(setup));
        skip_or_fail_on(in_own_process(
            [setup] {
                const SigchldSetup sigchld(setup);
                int watched[2], input[2], output[2];
                if (pipe2(watched, O_CLOEXEC) != 0 || pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
                    return std::string("no pipe");
                FILE *in = fdopen(input[0], "r");
                FILE *out = fdopen(output[1], "w");
                int result = -2;
                std::thread caller([&] {
                    Argv argv{"probe", "cat"};
                    result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), in, out, stderr, nullptr);
                });
                std::string failed;
                char byte = 'x';
                if (write(input[1], &byte, 1) != 1 || read(output[0], &byte, 1) != 1)
                    failed += "the program did not run; ";
                close(watched[1]);
                struct pollfd reader = {watched[0], POLLIN, 0};
                const bool end_of_file = poll(&reader, 1, 5000) == 1 && read(watched[0], &byte, 1) == 0;
                if (!end_of_file) failed += "no end-of-file while the program ran; ";
                close(input[1]);
                caller.join();
                fclose(in);
                fclose(out);
                close(output[0]);
                close(watched[0]);
                if (result != 0) failed += "result " + std::to_string(result) + "; ";
                return failed;
            },
            20));
    }
}

// The intermediate shares the caller's descriptors until its program
// starts: a descriptor that the caller closes while the intermediate is
// held just before making the program (here the write end of a pipe,
// inheritable) is not the program's, so the reader sees end-of-file at
// once, not when the program ends.
TEST(ChildLifetime, ProgramGetsTheCallersDescriptorsAsTheyAreWhenItStarts) {
    if (!intermediate_shares_memory()) GTEST_SKIP() << kNoIntermediate + 6;
    skip_or_fail_on(in_own_process(
        [] {
            const SigchldSetup sigchld(Sigchld::kCaught);
            int watched[2], input[2], output[2];
            if (pipe(watched) != 0 || pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
                return std::string("no pipe");
            FILE *in = fdopen(input[0], "r");
            FILE *out = fdopen(output[1], "w");
            std::atomic<int> held{-2};
            int result = -2;
            // The program's clone is the one with CLONE_VFORK.
            std::thread caller([&] {
                held = test_support::filter_clone_calls(CLONE_VFORK, CLONE_VFORK, SECCOMP_RET_USER_NOTIF,
                                                        SECCOMP_FILTER_FLAG_NEW_LISTENER);
                if (held < 0) return;
                Argv argv{"probe", "cat"};
                result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), in, out, stderr, nullptr);
            });
            while (held == -2) usleep(1000);
            std::string failed;
            if (held < 0) {
                caller.join();
                return std::string(kNoFilter);
            }
            struct seccomp_notif request {};
            if (ioctl(held, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) failed += "the program's clone was not seen; ";
            close(watched[1]);
            struct seccomp_notif_resp response {};
            response.id = request.id;
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ioctl(held, SECCOMP_IOCTL_NOTIF_SEND, &response);
            char byte = 'x';
            if (write(input[1], &byte, 1) != 1 || read(output[0], &byte, 1) != 1)
                failed += "the program did not run; ";
            struct pollfd reader = {watched[0], POLLIN, 0};
            if (!(poll(&reader, 1, 5000) == 1 && read(watched[0], &byte, 1) == 0))
                failed += "no end-of-file while the program ran: it got the closed end; ";
            close(input[1]);  // the program ends
            caller.join();
            close(held);
            fclose(in);
            fclose(out);
            close(output[0]);
            close(watched[0]);
            if (result != 0) failed += "result " + std::to_string(result) + "; ";
            return failed;
        },
        20));
}

// The caller is killed while its program runs: once the program has
// started, the intermediate holds none of the caller's descriptors, so a
// pipe whose write end only the caller had reads end-of-file at once, while
// the program still runs; so too where the caller keeps that end on a
// standard descriptor (the program's own streams are other files).
TEST(ChildLifetime, CallerKilledDuringACallLeavesNoneOfItsDescriptorsOpen) {
    if (!intermediate_shares_memory()) GTEST_SKIP() << kNoIntermediate + 6;
    constexpr int kWherePipe2PutIt = -1;
    for (const int place : {kWherePipe2PutIt, 0, 1, 2}) {
        SCOPED_TRACE("the write end on descriptor " + (place < 0 ? std::string("above 2") : std::to_string(place)));
        skip_or_fail_on(in_own_process(
            [place] {
                int watched[2], input[2], output[2];
                if (pipe2(watched, O_CLOEXEC) != 0 || pipe2(input, O_CLOEXEC) != 0 ||
                    pipe2(output, O_CLOEXEC) != 0)
                    return std::string("no pipe");
                const pid_t caller = fork();
                if (caller == 0) {
                    const SigchldSetup sigchld(Sigchld::kCaught);
                    close(watched[0]);
                    close(input[1]);
                    close(output[0]);
                    FILE *in = fdopen(input[0], "r");
                    FILE *out = fdopen(output[1], "w");
                    FILE *err = fopen("/dev/null", "we");
                    if (place >= 0 && (dup3(watched[1], place, O_CLOEXEC) != place || close(watched[1]) != 0))
                        _exit(125);
                    Argv argv{"probe", "cat"};
                    _exit(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), in, out, err, nullptr));
                }
                close(watched[1]);
                close(input[0]);
                close(output[1]);
                std::string failed;
                char byte = 'x';
                if (write(input[1], &byte, 1) != 1 || read(output[0], &byte, 1) != 1)
                    failed += "the program did not run; ";
                kill(caller, SIGKILL);
                int status = 0;
                real_waitpid()(caller, &status, 0);
                struct pollfd reader = {watched[0], POLLIN, 0};
                if (!(poll(&reader, 1, 5000) == 1 && read(watched[0], &byte, 1) == 0))
                    failed += "no end-of-file after the caller died; ";
                close(input[1]);  // the program ends
                close(output[0]);
                close(watched[0]);
                return failed;
            },
            20));
    }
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
