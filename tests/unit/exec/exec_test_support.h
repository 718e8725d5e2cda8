// Shared pieces of the command-execution tests: the probe child, a trace
// recorder behind the C callback, and a scratch directory per test.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "lcutil/exec.h"
#include "test_kit.h"

namespace exec_test {

// The exec_probe program (see exec_probe.c) by a path without blanks, so
// that the tests' command lines, which split at blanks, run it wherever the
// build is: the build's own path, or else a link to it in a directory of
// this process under /tmp, removed when the process exits.
const std::string &probe_path();
inline const std::string kProbe = probe_path();

// Every line the library passed to the trace callback since the last reset.
extern std::vector<std::string> traced;
void record_trace(char *line);

// A null-terminated argument vector over owned strings.
class Argv {
public:
    Argv(std::initializer_list<std::string> words);
    char *const *get() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

// A fresh directory under /tmp, removed with everything in it after the
// test; the trace record starts empty.
class ExecTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;

private:
    std::optional<ScratchDir> scratch_;
};


// Whether text is the supervisor copy's failure message for remote and
// local, with any errno.
bool is_copy_failure_message(const std::string &text, const std::string &remote, const std::string &local);

// The two ways the library creates a child: SIGCHLD at its default (the
// direct child) and SIGCHLD caught (an intermediate child starts the
// program). While a SigchldSetup is alive, SIGCHLD is caught by a handler
// that does nothing, or left at its default; the caller's action comes back
// afterwards.
enum class Sigchld { kDefault, kCaught };
const char *describe(Sigchld setup);
inline constexpr Sigchld kBothSigchldSetups[] = {Sigchld::kDefault, Sigchld::kCaught};

class SigchldSetup {
public:
    explicit SigchldSetup(Sigchld setup);
    ~SigchldSetup();
    SigchldSetup(const SigchldSetup &) = delete;
    SigchldSetup &operator=(const SigchldSetup &) = delete;

private:
    struct sigaction previous_ {};
};

// Whether no child of this process is left, of any kind: a child without
// exit signal (the library's intermediate) counts too, so the wait needs
// __WALL.
bool no_child_left();

// The descriptors above 2 that this process has open without close-on-exec,
// in the format of the probe's "fds" mode.
std::string inheritable_fds();

}  // namespace exec_test
