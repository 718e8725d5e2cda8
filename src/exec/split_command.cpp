// Running a command line: split at blanks and tabs into at most 15 words,
// no quoting, the first word being the program path and argument 0.
#include <cstdlib>
#include <cstring>

#include "exec/exec_internal.h"
#include "exec/trace.h"

namespace {

constexpr int kWordSlots = 16;  // 15 words and the terminating null
constexpr char kDelimiters[] = " \t";

}  // namespace

int lcutil::run_line(const char *cmd, FILE *in, FILE *out, FILE *err, cmd_debug_fn_t debug) {
    trace_command_line(debug, cmd);
    // No word means no program: nothing may reach execve.
    if (cmd == nullptr) return -1;

    size_t size = strlen(cmd) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr) return 0;
    memcpy(copy, cmd, size);

    char *words[kWordSlots];
    char *save = nullptr;
    int result = -1;
    words[0] = strtok_r(copy, kDelimiters, &save);
    if (words[0] != nullptr) {
        result = 0;  // a 16th word: nothing runs
        for (int slot = 1; slot < kWordSlots; ++slot) {
            words[slot] = strtok_r(nullptr, kDelimiters, &save);
            if (words[slot] == nullptr) {
                result = run_argv(words[0], words, in, out, err, debug);
                break;
            }
        }
    }
    free(copy);
    return result;
}

extern "C" int execute_cmd_debug(const char *cmd, FILE *in, FILE *out, FILE *err, cmd_debug_fn_t debug) {
    return lcutil::run_line(cmd, in, out, err, debug);
}
