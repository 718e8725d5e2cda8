// A descriptor that the library keeps for itself never takes 0, 1 or 2:
// those are the standard streams even while the process has one of them
// closed, and text written to a closed standard stream, or a child's
// redirection onto it, must not land in the library's file.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace lcutil {

inline constexpr int kFirstPrivateFd = 3;

// fd, a result of open: the descriptor to keep, moved above the standard
// ones (close-on-exec) if it was one of them, or -errno. Out of line: one
// copy for every caller.
__attribute__((noinline)) inline int above_standard_fds(int fd) {
    if (fd < 0) return -errno;
    if (fd >= kFirstPrivateFd) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstPrivateFd);
    const int result = moved >= 0 ? moved : -errno;
    close(fd);
    return result;
}

}  // namespace lcutil
