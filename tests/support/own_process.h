// Running a test's checks in a process of its own: a seccomp filter, a
// lowered limit or a subreaper it sets up ends with it, and a hang ends it
// within its alarm instead of the test's time limit.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace test_support {

// body's text: empty when every check held, "skip: WHY" when it could not
// set itself up, otherwise what failed. A process that does not end by
// itself within seconds is ended by SIGALRM, which fails the test; it runs
// in a process group of its own, which is killed afterwards, so that a
// child it left behind (one that might hold the report's pipe) neither
// keeps the test waiting nor outlives it.
inline std::string in_own_process(const std::function<std::string()> &body, unsigned seconds = 60) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return "no pipe";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(report[0]);
        alarm(seconds);
        const std::string text = body();
        const ssize_t ignored = write(report[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return "no process";
    }
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
    }
    kill(-pid, SIGKILL);
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += " (the test process did not end normally: " +
                (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : std::string("status")) + ")";
    return text;
}

inline void skip_or_fail_on(const std::string &text) {
    if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text.substr(6);
    EXPECT_EQ(text, "");
}

}  // namespace test_support
