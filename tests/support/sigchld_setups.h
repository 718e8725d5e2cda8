// The caller's SIGCHLD set-ups that take a child's status away from a
// plain fork and waitpid: the kernel discards it (ignored, SA_NOCLDWAIT),
// or a handler on another thread reaps every child.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace test_support {

inline std::atomic<int> reaped_by_handler{0};
inline void reap_every_child(int) {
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
inline bool plain_child_keeps_status() {
    const pid_t pid = fork();
    if (pid == 0) _exit(3);
    usleep(50000);  // give the kernel or the reaper time to take it
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

// Whether this system creates a child without exit signal (a fork-like
// clone with exit signal 0), which the library's intermediate child is;
// qemu-user refuses it with EINVAL, and the library then takes its direct
// child whatever SIGCHLD's set-up.
inline bool children_without_exit_signal_work() {
    const long pid = syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L);
    if (pid == 0) syscall(SYS_exit_group, 0L);
    if (pid < 0) return errno != EINVAL;
    int status = 0;
    syscall(SYS_wait4, pid, &status, __WALL, nullptr);
    return true;
}

}  // namespace test_support
