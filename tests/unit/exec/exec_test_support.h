// Shared pieces of the command-execution tests: the probe child, a trace
// recorder behind the C callback, and a scratch directory per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lcutil/exec.h"

namespace exec_test {

// The exec_probe program (see exec_probe.c).
inline const std::string kProbe = EXEC_PROBE_PATH;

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
};

void write_file(const std::string &path, const std::string &contents);
bool file_exists(const std::string &path);

// Whether text is the supervisor copy's failure message for remote and
// local, with any errno.
bool is_copy_failure_message(const std::string &text, const std::string &remote, const std::string &local);

// The descriptors above 2 that this process has open without close-on-exec,
// in the format of the probe's "fds" mode.
std::string inheritable_fds();

}  // namespace exec_test
