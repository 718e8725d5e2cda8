// Running a program in a child with the caller's streams as its standard
// ones, and waiting for exactly that child.
#include <cerrno>
#include <cstdio>
#include <sys/wait.h>

#include "exec/cancel_hold.h"
#include "exec/child_process.h"
#include "exec/exec_internal.h"
#include "exec/trace.h"

extern char **environ;

namespace lcutil {
namespace {

// The child's standard descriptors: -1 where the standard stream itself
// was passed and the inherited descriptor stays as it is. A standard
// stream passed in another place means the standard descriptor as the
// earlier steps left it; a stream of the caller's own below 3 that is not
// its own target is moved out of the way first. false when a stream has no
// descriptor (a memory stream, a closed stream): the child would otherwise
// write into the caller's own output.
bool take_descriptors(FILE *in, FILE *out, FILE *err, ChildSpec &spec) {
    FILE *const given[3] = {in, out, err};
    FILE *const standard[3] = {stdin, stdout, stderr};
    for (int i = 0; i < 3; ++i) {
        if (given[i] == nullptr) return false;
        if (given[i] == standard[i]) continue;
        const int fd = fileno(given[i]);
        if (fd < 0) return false;
        spec.redirect[i] = fd;
        spec.move_first[i] = fd < 3 && fd != i && given[i] != standard[0] && given[i] != standard[1] &&
                             given[i] != standard[2];
    }
    return true;
}

constexpr char kShell[] = "/bin/sh";

}  // namespace

int run_argv(const char *path, char *const argv[], FILE *in, FILE *out, FILE *err, cmd_debug_fn_t debug) {
    const CancelHold hold;
    // A null vector is an empty one, as execve on Linux takes it.
    char *const no_arguments[] = {nullptr};
    if (argv == nullptr) argv = no_arguments;

    trace(debug, "  cmd: %s\n", shown(path));
    for (int i = 0; argv[i] != nullptr; ++i) trace(debug, "  arg[%d]: %s\n", i, argv[i]);

    ChildSpec spec{path, argv, environ, {-1, -1, -1}, {false, false, false}};
    if (!take_descriptors(in, out, err, spec)) {
        errno = EBADF;
        return -1;
    }
    // The child reads from the stream's position, not after what stdio
    // read ahead (seekable input only); and what was written before the
    // child (a header, a first console line) reaches the file first.
    fflush(in);
    fflush(out);
    fflush(err);

    ChildEnd end;
    const int started = run_and_wait(spec, &end);
    if (started < 0) {
        errno = -started;
        return -1;
    }
    return WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1;
}

int run_shell(const char *line, int *status) {
    const CancelHold hold;
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(line), nullptr};
    const ChildSpec spec{kShell, argv, environ, {-1, -1, -1}, {false, false, false}};
    ChildEnd end;
    const int started = run_and_wait(spec, &end);
    if (started < 0) return started;
    if (end.start_error != 0) return -end.start_error;
    *status = end.status;
    return 0;
}

}  // namespace lcutil

extern "C" int execute_cmd_argv_debug(const char *path, char *const argv[], FILE *in, FILE *out, FILE *err,
                                      cmd_debug_fn_t debug) {
    return lcutil::run_argv(path, argv, in, out, err, debug);
}
