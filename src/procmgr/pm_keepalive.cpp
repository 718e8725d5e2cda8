// Keep-alive records: a child of the process manager shows it is alive by
// writing a 12-byte record into its pipe under "/.procmgr_pipes". The pipe is
// the process manager's; it must already exist.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "lcutil/procmgr.h"

namespace {

// Process-wide: the pipe opened by the first call stays open, so later calls
// cost one write; -1 when it is not open. The process ID is read once.
int g_pipe_fd = -1;
pid_t g_pid = 0;

struct KeepAliveRecord {
    int32_t child;
    int32_t value;
    int32_t pid;
};
static_assert(sizeof(KeepAliveRecord) == 12);

bool open_pipe(int32_t child) {
    char path[48];
    snprintf(path, sizeof path, "/.procmgr_pipes/procmgr_child.%d", static_cast<int>(child));
    // Read-write, so the open neither waits for nor needs a reader. Close on
    // exec: the programs this process starts must not hold, and cannot write
    // into, the process manager's pipe.
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        printf("ERROR: opening fifo file %s , err = %d\n", path, err);
        return false;
    }
    g_pipe_fd = fd;
    return true;
}

}  // namespace

extern "C" {

int32_t proc_send_keep_alive(int32_t child, int32_t value) {
    if (g_pid == 0) g_pid = getpid();
    if (g_pipe_fd == -1 && !open_pipe(child)) return -1;

    const KeepAliveRecord record = {child, value, static_cast<int32_t>(g_pid)};
    // Only the whole record counts as sent: the reader takes 12 bytes at a
    // time, so a part of one is no keep-alive.
    if (write(g_pipe_fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record)) return 0;

    const int err = errno;
    printf("ERROR: couldn't send the msg errno=%d\n", err);
    close(g_pipe_fd);
    g_pipe_fd = -1;  // the next call opens the pipe again
    return -1;
}

}  // extern "C"
