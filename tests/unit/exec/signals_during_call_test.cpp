// Signals while a call's children are alive: the caller's handlers run in
// the caller only, never in a child that shares its memory, and the
// intermediate child's stack ends at a page that no overrun can write.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clone_filter.h"
#include "exec_test_support.h"
#include "fresh_process.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define UNDER_VALGRIND() false
#endif

using namespace exec_test;

namespace {

class SignalsDuringCall : public ExecTest {};

// The process the handlers belong to, and where each of them ran: a
// child of the library's shares the caller's memory, so a handler that
// ran there counts here too.
pid_t caller_pid = 0;
std::atomic<int> ran_in_caller{0};
std::atomic<int> ran_in_child{0};
volatile char touched[2048];

void touch_memory(int sig) {
    const int saved = errno;
    for (size_t i = 0; i < sizeof touched; ++i) touched[i] = static_cast<char>(sig + i);
    if (static_cast<pid_t>(syscall(SYS_getpid)) == caller_pid)
        ran_in_caller.fetch_add(1);
    else
        ran_in_child.fetch_add(1);
    errno = saved;
}

void install(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// SIGURG and SIGCHLD are ignored by default, so the program that a call
// starts (with every action at its default) goes on undisturbed by them;
// the kernel's last signal, 64, ends it.
constexpr int kLastSignal = 64;

// What the sender sends besides SIGURG (and SIGCHLD, when caught).
enum class Round { kIgnoredOnly, kLastSignalToo, kEverySignal };

const char *describe(Round round) {
    switch (round) {
    case Round::kIgnoredOnly: return "";
    case Round::kLastSignalToo: return ", the last signal too";
    case Round::kEverySignal: return ", every signal a handler can take";
    }
    return "";
}

// Every standard signal a handler can take and the first and last
// real-time ones, but SIGCHLD and SIGURG (sent apart), those that stop the
// program at their default (it would never end), SIGALRM, and the signals
// of faults, which an emulator or a sanitizer takes for its own even when
// sent by kill. More real-time signals would queue up faster than the
// caller's handlers run under ThreadSanitizer.
std::vector<int> every_other_signal() {
    static const int kLeftOut[] = {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGALRM, SIGCHLD, SIGURG,
                                   SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,  SIGTRAP, SIGSYS};
    std::vector<int> signals;
    for (int sig = 1; sig < 32; ++sig)
        if (std::find(std::begin(kLeftOut), std::end(kLeftOut), sig) == std::end(kLeftOut)) signals.push_back(sig);
    signals.push_back(SIGRTMIN);
    signals.push_back(kLastSignal);
    return signals;
}

// SIGURG, with SIGCHLD caught SIGCHLD, in a second round the last signal
// too and in a third every signal a handler can take, sent over and over
// to the caller's whole process group (the library's children are in it)
// while calls run: the handlers run in the caller, many times, and never
// in a child; every call still gives its program's status, but where a
// signal may end the program.
TEST_F(SignalsDuringCall, HandlersRunInTheCallerOnlyWhileChildrenLive) {
    const int calls = UNDER_VALGRIND() ? 40 : 200;
    for (Sigchld setup : kBothSigchldSetups)
        for (Round round : {Round::kIgnoredOnly, Round::kLastSignalToo, Round::kEverySignal}) {
            SCOPED_TRACE(std::string(describe(setup)) + describe(round));
            std::vector<int> signals = {SIGURG};
            if (setup == Sigchld::kCaught) signals.push_back(SIGCHLD);
            if (round == Round::kLastSignalToo) signals.push_back(kLastSignal);
            if (round == Round::kEverySignal)
                for (int sig : every_other_signal()) signals.push_back(sig);
            const bool may_end_program = round != Round::kIgnoredOnly;
            in_fresh_process([&] {
                ASSERT_EQ(setpgid(0, 0), 0);
                // The programs those signals end leave no core file.
                const struct rlimit no_core = {0, 0};
                setrlimit(RLIMIT_CORE, &no_core);
                caller_pid = getpid();
                install(SIGCHLD, SIG_DFL);
                for (int sig : signals) install(sig, touch_memory);
                // The signals go to the process group, so that the library's
                // children get them too; the sender itself blocks them, so
                // that the caller's thread takes those sent to the process.
                std::atomic<bool> stop{false};
                std::thread sender([&] {
                    sigset_t blocked;
                    sigemptyset(&blocked);
                    for (int sig : signals) sigaddset(&blocked, sig);
                    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
                    // A pause between signals short beside a call (some
                    // 500 us) and long enough for a call to make progress;
                    // longer for every signal, so that the caller is not
                    // kept in its handlers.
                    const struct timespec pause = {0, (round == Round::kEverySignal ? 300 : 20) * 1000};
                    while (!stop) {
                        for (int sig : signals) kill(0, sig);
                        nanosleep(&pause, nullptr);
                    }
                });
                int wrong = 0;
                for (int i = 0; i < calls; ++i) {
                    const int expected = i % 7;
                    int result;
                    if (i % 2 == 0) {
                        Argv argv{"probe", "exit", std::to_string(expected)};
                        result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
                    } else {
                        const std::string line = kProbe + " exit " + std::to_string(expected);
                        result =
                            execute_cmd_with_io_debug(line.c_str(), nullptr, path("out").c_str(), nullptr, nullptr);
                    }
                    wrong += result != expected && !(may_end_program && result == -1);
                }
                stop = true;
                sender.join();
                EXPECT_EQ(wrong, 0) << "calls with a wrong result";
                EXPECT_EQ(ran_in_child.load(), 0) << "handler runs in a child of the library";
                EXPECT_GT(ran_in_caller.load(), calls) << "the caller's handlers ran too rarely to tell";
                EXPECT_TRUE(no_child_left());
            });
        }
}

// The children of this process without exit signal (the library's
// intermediate children), by /proc.
std::vector<pid_t> children_without_exit_signal(pid_t parent) {
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (dirent *entry = readdir(proc)) {
        const pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t name_end = text.rfind(')');
        if (name_end == std::string::npos) continue;
        // Fields 3 onwards: the state, the parent, ... the exit signal (38).
        std::istringstream rest(text.substr(name_end + 1));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) fields.push_back(field);
        if (fields.size() > 35 && atol(fields[1].c_str()) == parent && fields[35] == "0") children.push_back(pid);
    }
    closedir(proc);
    return children;
}

// The stack pointer of a task blocked in a system call (the last but one
// field of /proc/PID/syscall); 0 while it runs or when it cannot be read.
uintptr_t stack_pointer_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::vector<std::string> fields;
    for (std::string field; file >> field;) fields.push_back(field);
    if (fields.size() < 3 || fields[0] == "running") return 0;
    return static_cast<uintptr_t>(strtoull(fields[fields.size() - 2].c_str(), nullptr, 16));
}

// Whether this system creates a child without exit signal (a fork-like
// clone with exit signal 0); qemu-user refuses it with EINVAL.
bool clone_with_exit_signal_zero_works() {
    const long pid = syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L);
    if (pid == 0) syscall(SYS_exit_group, 0L);
    if (pid < 0) return errno != EINVAL;
    int status = 0;
    waitpid(static_cast<pid_t>(pid), &status, __WALL);
    return true;
}

struct Region {
    uintptr_t start, end;
    std::string permissions;
};

// This process's mappings, in address order.
std::vector<Region> mappings() {
    std::vector<Region> regions;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        Region region{};
        char permissions[8] = {};
        unsigned long long start = 0, end = 0;
        if (sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, permissions) != 3) continue;
        region.start = static_cast<uintptr_t>(start);
        region.end = static_cast<uintptr_t>(end);
        region.permissions = permissions;
        regions.push_back(region);
    }
    return regions;
}

const Region *region_at(const std::vector<Region> &regions, uintptr_t address) {
    for (const Region &region : regions)
        if (address >= region.start && address < region.end) return &region;
    return nullptr;
}

// Why this system gives the caller no intermediate child on its own
// memory, or null when it does.
const char *no_intermediate_on_the_callers_memory() {
    if (UNDER_VALGRIND()) return "Valgrind makes the intermediate child a copy of the caller";
    if (!clone_with_exit_signal_zero_works())
        return "this system refuses a clone with exit signal 0 (EINVAL: qemu-user): no intermediate child";
    return nullptr;
}

// While the program runs, the intermediate child waits on its own stack
// in memory it shares with the caller. An overrun of that stack must
// fault on an inaccessible page before it reaches the writable memory
// below, where the program child's stack is: the page right below the
// writable region holding the intermediate's stack pointer is mapped
// without any access, and writable memory follows below it.
TEST_F(SignalsDuringCall, IntermediatesStackEndsAtAPageNoOverrunCanWrite) {
    if (const char *why = no_intermediate_on_the_callers_memory()) GTEST_SKIP() << why;
    const SigchldSetup sigchld(Sigchld::kCaught);
    std::atomic<int> result{-100};
    std::thread caller([&] {
        Argv argv{"probe", "sleep", "1500", "6"};
        result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
    });
    uintptr_t sp = 0;
    pid_t intermediate = 0;
    for (int tries = 0; tries < 1000 && sp == 0; ++tries) {
        for (pid_t child : children_without_exit_signal(getpid())) {
            intermediate = child;
            sp = stack_pointer_of(child);
        }
        if (sp == 0) usleep(1000);
    }
    const std::vector<Region> regions = mappings();
    caller.join();
    ASSERT_NE(intermediate, 0) << "no intermediate child was seen";
    ASSERT_NE(sp, 0u) << "the intermediate child's stack pointer could not be read";
    EXPECT_EQ(result.load(), 6);
    const Region *stack = region_at(regions, sp);
    ASSERT_NE(stack, nullptr) << "the stack pointer " << std::hex << sp << " is in no mapping of the caller's";
    EXPECT_EQ(stack->permissions.substr(0, 2), "rw");
    const Region *guard = region_at(regions, stack->start - 1);
    ASSERT_NE(guard, nullptr) << "nothing is mapped right below the intermediate's stack";
    EXPECT_EQ(guard->permissions.substr(0, 3), "---") << "the page below the intermediate's stack can be accessed";
    const Region *next = region_at(regions, guard->start - 1);
    ASSERT_NE(next, nullptr) << "no stack below the guard";
    EXPECT_EQ(next->permissions.substr(0, 2), "rw");
}

// The program child has a stack of its own, below the guard page: held in
// its execve (a seccomp user notification), its stack pointer is in the
// writable region right below the page without access, and the
// intermediate's, which waits for it, in the region right above.
TEST_F(SignalsDuringCall, ProgramChildRunsOnTheStackBelowTheGuard) {
    if (const char *why = no_intermediate_on_the_callers_memory()) GTEST_SKIP() << why;
    const SigchldSetup sigchld(Sigchld::kCaught);
    std::atomic<int> held{-2};
    int result = -100;
    std::thread caller([&] {
        held = test_support::filter_call(SYS_execve, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
        if (held < 0) return;
        Argv argv{"probe", "exit", "6"};
        result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr);
    });
    while (held == -2) usleep(1000);
    if (held < 0) {
        caller.join();
        GTEST_SKIP() << "no seccomp filter can be installed here";
    }
    struct seccomp_notif request {};
    const bool seen = ioctl(held, SECCOMP_IOCTL_NOTIF_RECV, &request) == 0;
    const pid_t program = static_cast<pid_t>(request.pid);
    uintptr_t program_sp = 0, intermediate_sp = 0;
    for (int tries = 0; seen && tries < 1000 && (program_sp == 0 || intermediate_sp == 0); ++tries) {
        program_sp = stack_pointer_of(program);
        for (pid_t child : children_without_exit_signal(getpid())) intermediate_sp = stack_pointer_of(child);
        if (program_sp == 0 || intermediate_sp == 0) usleep(1000);
    }
    const std::vector<Region> regions = mappings();
    struct seccomp_notif_resp response {};
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(held, SECCOMP_IOCTL_NOTIF_SEND, &response);
    caller.join();
    close(held);
    ASSERT_TRUE(seen) << "the program's execve was not seen";
    EXPECT_EQ(result, 6);
    ASSERT_NE(program_sp, 0u) << "the program child's stack pointer could not be read";
    ASSERT_NE(intermediate_sp, 0u) << "the intermediate's stack pointer could not be read";
    const Region *program_stack = region_at(regions, program_sp);
    ASSERT_NE(program_stack, nullptr) << "the program child's stack is in no mapping of the caller's";
    EXPECT_EQ(program_stack->permissions.substr(0, 2), "rw");
    const Region *guard = region_at(regions, program_stack->end);
    ASSERT_NE(guard, nullptr) << "nothing is mapped right above the program child's stack";
    EXPECT_EQ(guard->permissions.substr(0, 3), "---") << "the program child does not run on the stack below the guard";
    EXPECT_EQ(region_at(regions, intermediate_sp), region_at(regions, guard->end))
        << "the intermediate's stack is not right above the guard";
}

}  // namespace
