#include "start_check.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// The checks execve makes of a file before it reads it: it exists, is a
// regular file and may be executed by this process's effective ids.
StartProblem file_problem(const char *path) {
    StartProblem p;
    struct stat st;
    if (*path == '\0') p.err = ENOENT;
    else if (stat(path, &st) != 0) p.err = errno;
    else if (S_ISDIR(st.st_mode)) p.reason = "a directory";
    else if (!S_ISREG(st.st_mode)) p.reason = "not a regular file";
    else if (faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0) p.err = errno;
    if (!p.reason.empty()) p.err = EACCES;
    if (p.err != 0) p.reason += (p.reason.empty() ? "" : " (") + std::string(strerror(p.err)) +
                                (p.reason.empty() ? "" : ")");
    return p;
}

// The interpreter that a "#!" line names, or "" for none.
std::string interpreter_of(const char *head, size_t len) {
    size_t i = 2;
    while (i < len && (head[i] == ' ' || head[i] == '\t')) ++i;
    const size_t start = i;
    while (i < len && head[i] != ' ' && head[i] != '\t' && head[i] != '\n') ++i;
    return std::string(head + start, i - start);
}

}  // namespace

StartProblem start_problem(const char *program) {
    StartProblem p = file_problem(program);
    if (p.err != 0) return p;
    // A file that this process may not read is left to execve.
    const int fd = open(program, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return p;
    char head[256];
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n >= 4 && memcmp(head, "\177ELF", 4) == 0) return p;
    if (n >= 2 && head[0] == '#' && head[1] == '!') {
        const std::string interpreter = interpreter_of(head, static_cast<size_t>(n));
        if (interpreter.empty()) {
            p.err = ENOEXEC;
            p.reason = std::string("no interpreter after #! (") + strerror(ENOEXEC) + ")";
            return p;
        }
        p = file_problem(interpreter.c_str());
        if (p.err != 0) p.reason = "bad interpreter " + interpreter + ": " + p.reason;
        return p;
    }
    p.err = ENOEXEC;
    p.reason = std::string("neither a program nor a #! script (") + strerror(ENOEXEC) + ")";
    return p;
}

}  // namespace cli
