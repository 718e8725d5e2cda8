// Running a program in a child with the caller's streams as its standard
// ones, and waiting for exactly that child.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec/trace.h"
#include "lcutil/exec.h"

extern char **environ;

namespace {

// __WALL: wait for the child whatever kind of child it is.
constexpr int kWaitAnyChild = 0x40000000;

// The child's standard descriptors: -1 where the standard stream itself
// was passed and the inherited descriptor stays as it is.
struct Redirections {
    int fd[3];
};

Redirections redirections_for(FILE *in, FILE *out, FILE *err) {
    FILE *const given[3] = {in, out, err};
    FILE *const standard[3] = {stdin, stdout, stderr};
    Redirections r{};
    for (int i = 0; i < 3; ++i) r.fd[i] = given[i] == standard[i] ? -1 : fileno(given[i]);
    return r;
}

// Runs in the child between fork and execve: only async-signal-safe calls,
// since another thread of the caller may have held any lock at the fork.
[[noreturn]] void become_program(const char *path, char *const argv[], const Redirections &r) {
    for (int target = 0; target < 3; ++target) {
        int fd = r.fd[target];
        if (fd < 0) continue;
        if (fd == target) {
            // dup2 onto itself leaves close-on-exec set, and the library
            // opens its files close-on-exec: clear it so the stream survives.
            fcntl(target, F_SETFD, 0);
        } else {
            dup2(fd, target);
        }
    }
    execve(path, argv, environ);
    // _exit, not exit: the parent's atexit handlers and copies of its stdio
    // buffers belong to the parent.
    _exit(errno);
}

// -1 when the wait fails for any reason other than a signal.
int wait_for(pid_t child) {
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, kWaitAnyChild) == child) break;
        if (errno != EINTR) return -1;
    }
    if ((status & 0x7f) != 0) return -1;
    return (status >> 8) & 0xff;
}

}  // namespace

extern "C" LCUTIL_API int execute_cmd_argv_debug(const char *path, char *const argv[], FILE *in,
                                                 FILE *out, FILE *err, cmd_debug_fn_t debug) {
    using lcutil::shown;
    using lcutil::trace;
    // A null vector is an empty one, as execve on Linux takes it.
    char *const no_arguments[] = {nullptr};
    if (argv == nullptr) argv = no_arguments;

    trace(debug, "  cmd: %s\n", shown(path));
    for (int i = 0; argv[i] != nullptr; ++i) trace(debug, "  arg[%d]: %s\n", i, argv[i]);

    const Redirections redirections = redirections_for(in, out, err);
    // What was written before the child (a header, a first console line)
    // must reach the file before the child's own output.
    fflush(out);
    fflush(err);

    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) become_program(path, argv, redirections);
    return wait_for(child);
}
