// Creating the child that becomes a program, and waiting for it.
#pragma once

namespace lcutil {

struct ChildSpec {
    const char *path;
    char *const *argv;
    char *const *envp;
    // The descriptor that becomes standard input, output and error, made
    // in that order; -1 keeps the inherited one.
    int redirect[3];
    // The source is a stream of the caller's own below 3 that is not its
    // own target: the child moves it above 2 before any redirection, so
    // that no step overwrites a source that a later step still needs.
    bool move_first[3];
};

// Starts spec.path in a child that begins as a program started from init
// would (an empty signal mask, every action at its default) and waits for
// exactly that child. true with the child's wait status in *status; false
// with errno when no child could be created or waited for. A redirection
// that fails in the child runs nothing: the child exits with its errno, as
// when execve fails. The caller's own signal mask and actions are
// unchanged afterwards.
bool run_and_wait(const ChildSpec &spec, int *status);

}  // namespace lcutil
