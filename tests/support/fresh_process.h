// Runs a test body in a forked child, where the library's once-per-process
// state (set-up flags, cached descriptors) starts as at load. The child's
// failed expectations are printed by the child and fail the calling test.
#pragma once

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

template <typename Body>
void in_fresh_process(Body body) {
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's expectations failed (see above)";
}
