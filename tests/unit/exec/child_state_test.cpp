// The child the family creates belongs to the library alone and starts
// clean, whatever signal set-up and size the caller has. These depend on
// the shared-memory clone and on a child without exit signal, which only
// a real kernel gives: under qemu-user and Valgrind the program exits
// with CTest's skip code instead.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "capture.h"
#include "exec_test_support.h"

using namespace exec_test;

namespace {

class ChildState : public ExecTest {};

// The caller's SIGCHLD set-ups that take a child's status away from a
// plain fork and waitpid: the kernel discards it, or a handler on another
// thread reaps every child.
std::atomic<int> reaped_by_handler{0};
void reap_every_child(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) reaped_by_handler.fetch_add(1);
    errno = saved;
}

class CallerSetup {
public:
    virtual ~CallerSetup() = default;
    virtual void install() = 0;
    virtual void remove() = 0;
};

class SigchldAction : public CallerSetup {
public:
    SigchldAction(void (*handler)(int), int flags) : handler_(handler), flags_(flags) {}
    void install() override {
        struct sigaction action {};
        action.sa_handler = handler_;
        action.sa_flags = flags_;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &action, &previous_), 0);
    }
    void remove() override { sigaction(SIGCHLD, &previous_, nullptr); }

private:
    void (*handler_)(int);
    int flags_;
    struct sigaction previous_ {};
};

// SIGCHLD blocked in the calling thread; its handler runs on a thread of
// its own that waits for signals.
class ReaperThread : public CallerSetup {
public:
    void install() override {
        action_.install();
        sigset_t sigchld;
        sigemptyset(&sigchld);
        sigaddset(&sigchld, SIGCHLD);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &sigchld, &caller_mask_), 0);
        stop_ = false;
        reaper_ = std::thread([this, sigchld] {
            pthread_sigmask(SIG_UNBLOCK, &sigchld, nullptr);
            while (!stop_) pause();
        });
    }
    void remove() override {
        stop_ = true;
        pthread_kill(reaper_.native_handle(), SIGCHLD);
        reaper_.join();
        pthread_sigmask(SIG_SETMASK, &caller_mask_, nullptr);
        action_.remove();
    }

private:
    SigchldAction action_{reap_every_child, SA_RESTART};
    sigset_t caller_mask_{};
    std::atomic<bool> stop_{false};
    std::thread reaper_;
};

// Whether a plain child of the caller keeps its status for waitpid under
// the set-up: false shows that the set-up really takes statuses away.
bool plain_child_keeps_status() {
    const pid_t pid = fork();
    if (pid == 0) _exit(3);
    usleep(50000);  // give the kernel or the reaper time to take it
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

TEST_F(ChildState, EveryChildsTrueStatusWhateverTheCallersSigchld) {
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
    constexpr int kCalls = 300;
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
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
}

// The caller's signal state, as far as the test sets it.
struct SignalState {
    sigset_t mask;
    void (*action[3])(int);
    bool operator==(const SignalState &other) const {
        for (int sig = 1; sig < 65; ++sig)
            if (sigismember(&mask, sig) != sigismember(&other.mask, sig)) return false;
        return memcmp(action, other.action, sizeof action) == 0;
    }
};
constexpr int kActedOn[3] = {SIGPIPE, SIGHUP, SIGUSR2};

SignalState signal_state() {
    SignalState state{};
    pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
    for (int i = 0; i < 3; ++i) {
        struct sigaction current {};
        sigaction(kActedOn[i], nullptr, &current);
        state.action[i] = current.sa_handler;
    }
    return state;
}

void on_usr2(int) {}

std::atomic<int> fork_handlers_run{0};
void count_fork_handler() { fork_handlers_run.fetch_add(1); }

// A caller that blocks SIGTERM, SIGUSR1 and SIGCHLD, ignores SIGPIPE and
// SIGHUP and handles SIGUSR2 starts a program as init would: an empty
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
    struct sigaction previous[3];
    for (int i = 0; i < 3; ++i) {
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

    for (int i = 0; i < 3; ++i) sigaction(kActedOn[i], &previous[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

// A parent with 1 GiB resident in 4 KiB pages (the card's pages) gets the
// same results from every form of the family as a small one.
TEST_F(ChildState, LargeParentGetsTheSameResults) {
    constexpr size_t kResident = size_t{1} << 30;
    void *memory = mmap(nullptr, kResident, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    madvise(memory, kResident, MADV_NOHUGEPAGE);
    for (size_t at = 0; at < kResident; at += 4096) static_cast<volatile char *>(memory)[at] = 1;

    const struct {
        std::string words;
        int expected;
    } cases[] = {
        {"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"signal 9", -1},
    };
    for (const auto &c : cases) {
        const std::string line = kProbe + " " + c.words;
        EXPECT_EQ(execute_cmd_with_io_debug(line.c_str(), nullptr, nullptr, nullptr, nullptr), c.expected) << c.words;
        const std::string word = c.words.substr(c.words.find(' ') + 1);
        Argv argv{"probe", c.words.substr(0, c.words.find(' ')), word};
        EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr), c.expected)
            << c.words;
    }
    Argv missing{"missing"};
    EXPECT_EQ(execute_cmd_argv_debug(path("missing").c_str(), missing.get(), stdin, stdout, stderr, nullptr), ENOENT);
    munmap(memory, kResident);
}

}  // namespace

int main(int argc, char **argv) {
#ifdef CHILD_STATE_SKIP_REASON
    (void)argc;
    (void)argv;
    printf("skipped: %s\n", CHILD_STATE_SKIP_REASON);
    return 77;
#else
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
#endif
}
