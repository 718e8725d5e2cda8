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

// How a child that was created ended.
struct ChildEnd {
    int status;       // its wait status
    int start_error;  // the errno of the redirection or execve that failed in it; 0 when the program ran
};

// Starts spec.path in a child that begins as a program started from init
// would (an empty signal mask, every action at its default) and waits for
// exactly that child. 0 with how it ended in *end; -errno when no child
// could be created or waited for. A redirection that fails in the child
// runs nothing: the child exits with its errno, as when execve fails. The
// caller's own signal mask and actions are unchanged afterwards, and no
// task of the call runs on the caller's memory once it has returned.
int run_and_wait(const ChildSpec &spec, ChildEnd *end);

}  // namespace lcutil
