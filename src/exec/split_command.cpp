// Running a command line: split at blanks and tabs into at most 15 words,
// no quoting, the first word being the program path and argument 0.
#include <cstdlib>
#include <cstring>

#include "exec/trace.h"
#include "lcutil/exec.h"

namespace {

constexpr int kWordSlots = 16;  // 15 words and the terminating null
constexpr char kDelimiters[] = " \t";

}  // namespace

extern "C" int execute_cmd_debug(const char *cmd, FILE *in, FILE *out, FILE *err, cmd_debug_fn_t debug) {
    lcutil::trace_long(debug, "  ORIGINAL CMD: %s\n", lcutil::shown(cmd));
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
                result = execute_cmd_argv_debug(words[0], words, in, out, err, debug);
                break;
            }
        }
    }
    free(copy);
    return result;
}
