// Keep-alive records: a child of the process manager shows it is alive by
// writing a 12-byte record into its pipe under "/.procmgr_pipes". The pipe is
// the process manager's; it must already exist.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "common/above_standard_fds.h"
#include "lcutil/procmgr.h"

namespace {

constexpr int kNotOpen = -1;

// Process-wide: the pipe opened by the first call stays open, so later calls
// cost one write; kNotOpen when it is not open. The process ID is read once.
// Both are atomic so that threads making their first call at once agree on
// one descriptor and one ID.
std::atomic<int> g_pipe_fd{kNotOpen};
std::atomic<pid_t> g_pid{0};

struct KeepAliveRecord {
    int32_t child;
    int32_t value;
    int32_t pid;
};
static_assert(sizeof(KeepAliveRecord) == 12);

// The descriptor every caller writes to: the one this call opened, or the
// one another thread published first, in which case this one is closed;
// -errno when the pipe cannot be opened.
int open_pipe(int32_t child) {
    char path[48];
    snprintf(path, sizeof path, "/.procmgr_pipes/procmgr_child.%d", static_cast<int>(child));
    // Read-write, so the open neither waits for nor needs a reader. Close on
    // exec: the programs this process starts must not hold, and cannot write
    // into, the process manager's pipe.
    const int fd = lcutil::above_standard_fds(open(path, O_RDWR | O_CLOEXEC));
    if (fd < 0) {
        printf("ERROR: opening fifo file %s , err = %d\n", path, -fd);
        return fd;
    }
    int published = kNotOpen;
    if (g_pipe_fd.compare_exchange_strong(published, fd)) return fd;
    close(fd);
    return published;
}

}  // namespace

extern "C" {

int32_t proc_send_keep_alive(int32_t child, int32_t value) {
    pid_t pid = g_pid.load();
    if (pid == 0) {
        pid_t unread = 0;
        pid = getpid();
        if (!g_pid.compare_exchange_strong(unread, pid)) pid = unread;
    }
    int fd = g_pipe_fd.load();
    if (fd == kNotOpen && (fd = open_pipe(child)) < 0) return -1;

    const KeepAliveRecord record = {child, value, static_cast<int32_t>(pid)};
    // Only the whole record counts as sent: the reader takes 12 bytes at a
    // time, so a part of one is no keep-alive.
    if (write(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record)) return 0;

    const int err = errno;
    printf("ERROR: couldn't send the msg errno=%d\n", err);
    // Only the thread that still finds this descriptor published closes it;
    // the next call opens the pipe again.
    if (g_pipe_fd.compare_exchange_strong(fd, kNotOpen)) close(fd);
    return -1;
}

}  // extern "C"
