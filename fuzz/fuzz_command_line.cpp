// The command-line splitter of execute_cmd_debug: the words that it hands
// on, seen through the trace callback, must be the runs of characters
// between blanks and tabs, at most 15 of them. No child is ever made: this
// program's own clone fails, so each input costs one call and no process.
#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_input.h"
#include "lcutil/exec.h"

// The library creates its child with clone through its dynamic symbol, so
// this definition in the program stands in for the C library's.
static int clone_calls = 0;

extern "C" int clone(int (*)(void *), void *, int, void *, ...) {
    ++clone_calls;
    errno = EAGAIN;
    return -1;
}

namespace {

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const std::string cmd = in.text();
    traced.clear();
    clone_calls = 0;

    const int rc = execute_cmd_debug(cmd.c_str(), stdin, stdout, stderr, record);

    const std::vector<std::string> words = words_of(cmd);
    FUZZ_CHECK(!traced.empty());
    FUZZ_CHECK(traced[0] == line<512>("  ORIGINAL CMD: %s\n", cmd.c_str()));
    if (words.empty()) {
        // No program: nothing may be started.
        FUZZ_CHECK(clone_calls == 0);
    } else if (words.size() > 15) {
        FUZZ_CHECK(rc == 0);
        FUZZ_CHECK(clone_calls == 0);
        FUZZ_CHECK(traced.size() == 1);
    } else {
        FUZZ_CHECK(clone_calls == 1);
        FUZZ_CHECK(rc == -1);  // the child could not be made
        FUZZ_CHECK(traced.size() == words.size() + 2);
        FUZZ_CHECK(traced[1] == line<256>("  cmd: %s\n", words[0].c_str()));
        for (size_t i = 0; i < words.size(); ++i)
            FUZZ_CHECK(traced[i + 2] == line<256>("  arg[%d]: %s\n", static_cast<int>(i), words[i].c_str()));
    }
    return 0;
}
