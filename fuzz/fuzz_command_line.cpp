// The command-line splitter of execute_cmd_debug: the words that it hands
// on, seen through the trace callback, must be the runs of characters
// between blanks and tabs, at most 15 of them. No child is ever made: a
// seccomp filter fails the library's clone with EAGAIN, so each input
// costs one call and no process, and that errno tells that the clone was
// reached.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "clone_filter.h"
#include "fuzz_input.h"
#include "lcutil/exec.h"

namespace {

// The library's child is the one clone with CLONE_VFORK (threads, which
// libFuzzer makes, have none): that clone fails with EAGAIN.
void fail_vfork_clones() {
    if (!test_support::filter_clone(CLONE_VFORK, CLONE_VFORK, SECCOMP_RET_ERRNO | EAGAIN)) {
        perror("fuzz_command_line: no seccomp filter");
        abort();
    }
}

std::vector<std::string> traced;

void record(char *line) { traced.emplace_back(line); }

// A trace line as the library formats it, cut to its buffer.
template <size_t N, typename... Args>
std::string line(const char *format, Args... args) {
    char buf[N];
    snprintf(buf, sizeof buf, format, args...);
    return buf;
}

std::vector<std::string> words_of(const std::string &cmd) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : cmd) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fail_vfork_clones();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const std::string cmd = in.text();
    traced.clear();

    errno = 0;
    const int rc = execute_cmd_debug(cmd.c_str(), stdin, stdout, stderr, record);
    const bool clone_reached = errno == EAGAIN;

    const std::vector<std::string> words = words_of(cmd);
    FUZZ_CHECK(!traced.empty());
    FUZZ_CHECK(traced[0] == line<512>("  ORIGINAL CMD: %s\n", cmd.c_str()));
    if (words.empty()) {
        // No program: nothing may be started.
        FUZZ_CHECK(!clone_reached);
    } else if (words.size() > 15) {
        FUZZ_CHECK(rc == 0);
        FUZZ_CHECK(!clone_reached);
        FUZZ_CHECK(traced.size() == 1);
    } else {
        FUZZ_CHECK(clone_reached);
        FUZZ_CHECK(rc == -1);  // the child could not be made
        FUZZ_CHECK(traced.size() == words.size() + 2);
        FUZZ_CHECK(traced[1] == line<256>("  cmd: %s\n", words[0].c_str()));
        for (size_t i = 0; i < words.size(); ++i)
            FUZZ_CHECK(traced[i + 2] == line<256>("  arg[%d]: %s\n", static_cast<int>(i), words[i].c_str()));
    }
    return 0;
}
