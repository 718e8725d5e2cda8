// Stand-in boot-control device: preloaded into a process, it answers open,
// ioctl and close for "/dev/kbootctrl" (no driver can be installed on a
// desk) and passes every other call on. It records what it is asked and
// fails on demand; see README.md.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Paths are compared with this text exactly, so another spelling of the same path goes to the real
// call.
constexpr const char *kDevicePath = "/dev/kbootctrl";
constexpr unsigned long kSyncJournalRequest = 0x40046301ul;

// The descriptor that stands for the open device; -1 when none is open.
int device_fd = -1;

// Finds the definition that comes after this library in the search order. Calling open, ioctl or
// close by name in here would land in the replacements below instead.
template <typename Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);

// Appends one line to the log, cut to 255 characters. The file is opened and closed for each line,
// and O_APPEND puts lines from several processes one after another. A log that cannot be opened is
// passed over silently.
void record(const char *fmt, ...) {
    const char *path = getenv("KBOOTCTRL_SIM_LOG");
    if (!path || !*path) path = "/tmp/kbootctrl-sim.log";
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    // The calls below may change errno, and open_device still has to hand its caller the errno of
    // a failed real open after recording it.
    const int saved = errno;
    const int fd = next<open_fn>("open")(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // vsnprintf returns the length the full text would have had, which can exceed the buffer,
        // so the count is capped at what line holds.
        const ssize_t ignored = write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                                   : sizeof line - 1);
        (void)ignored;
        next<close_fn>("close")(fd);
    }
    errno = saved;
}

// The text is a slice of the list and ends after len characters, not at a terminator. What is not
// in the table is read as a number in base 0; an unknown word, or a slice of 32 characters or
// more, gives 0, meaning no failure.
int errno_from_text(const char *text, size_t len) {
    static const struct { const char *name; int code; } names[] = {
        {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EINTR", EINTR}, {"EIO", EIO}, {"ENXIO", ENXIO},
        {"EBADF", EBADF}, {"EACCES", EACCES}, {"EBUSY", EBUSY}, {"ENODEV", ENODEV},
        {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS},
    };
    for (const auto &n : names)
        if (strlen(n.name) == len && strncmp(text, n.name, len) == 0) return n.code;
    char number[32];
    if (len >= sizeof number) return 0;
    // The copy gives strtol a terminated text that holds this item alone.
    memcpy(number, text, len);
    number[len] = '\0';
    return static_cast<int>(strtol(number, nullptr, 0));
}

// The errno that KBOOTCTRL_SIM_FAIL ("open=EACCES,ioctl=5,close=EINTR")
// sets for step, 0 when that step is to succeed.
int failure_for(const char *step) {
    // The variable is read at every step, and the first item for the step decides. Blanks are not
    // trimmed, so " ioctl=5" matches nothing.
    const char *list = getenv("KBOOTCTRL_SIM_FAIL");
    if (!list) return 0;
    const size_t step_len = strlen(step);
    for (const char *item = list; *item;) {
        const char *end = strchr(item, ',');
        if (!end) end = item + strlen(item);
        const char *eq = static_cast<const char *>(memchr(item, '=', static_cast<size_t>(end - item)));
        // Comparing the length first keeps a mere prefix from matching. For "ioctl" in
        // "open=EACCES,ioctl=5" the first name has 4 characters against 5 and is passed over; the
        // second matches and gives 5.
        if (eq && static_cast<size_t>(eq - item) == step_len && strncmp(item, step, step_len) == 0)
            return errno_from_text(eq + 1, static_cast<size_t>(end - eq - 1));
        item = *end ? end + 1 : end;
    }
    return 0;
}

bool is_device(const char *path) { return path && strcmp(path, kDevicePath) == 0; }

int open_device(int flags) {
    if (const int err = failure_for("open")) {
        record("open flags=0x%x -> errno %d\n", flags, err);
        errno = err;
        return -1;
    }
    const int fd = next<open_fn>("open")("/dev/null", O_RDONLY | (flags & O_CLOEXEC));
    // Only one descriptor is remembered, that of the latest successful open.
    if (fd >= 0) device_fd = fd;
    record("open flags=0x%x -> %s\n", flags, fd >= 0 ? "ok" : "failed");
    return fd;
}

mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

// The mode is passed on in every case; it is 0 when the flags do not call for one, and the real
// open then ignores it.
int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (is_device(path)) return open_device(flags);
    return next<open_fn>("open")(path, flags, mode);
}

// Programs built for large files may call this symbol instead of open, so it needs a replacement
// of its own.
int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (is_device(path)) return open_device(flags);
    return next<open_fn>("open64")(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    // The device path is absolute, so dirfd plays no part in the match.
    if (is_device(path)) return open_device(flags);
    return next<openat_fn>("openat")(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (is_device(path)) return open_device(flags);
    return next<openat_fn>("openat64")(dirfd, path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    // Taken as a plain word, so that a number or a pointer reaches the real ioctl unchanged.
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    // The test for a negative fd is needed because device_fd is -1 while nothing is open:
    // ioctl(-1) would otherwise be answered as the device.
    if (fd < 0 || fd != device_fd) return next<ioctl_fn>("ioctl")(fd, request, arg);

    // An unknown request is refused before failure_for is asked, so an injected ioctl failure
    // touches the journal request only.
    if (request != kSyncJournalRequest) {
        record("ioctl request=0x%lx -> errno %d\n", request, ENOTTY);
        errno = ENOTTY;
        return -1;
    }
    // The driver takes the device number by value: record it as given.
    if (const int err = failure_for("ioctl")) {
        record("ioctl request=0x%lx dev=0x%lx -> errno %d\n", request, arg, err);
        errno = err;
        return -1;
    }
    record("ioctl request=0x%lx dev=0x%lx -> 0\n", request, arg);
    return 0;
}

int close(int fd) {
    if (fd < 0 || fd != device_fd) return next<close_fn>("close")(fd);
    // Forgotten before the number is released, since the system may give it to another file at
    // once. This also holds when a failure is injected below: the descriptor is gone although
    // close returns -1, and a second close goes to the real call.
    device_fd = -1;
    next<close_fn>("close")(fd);
    if (const int err = failure_for("close")) {
        record("close -> errno %d\n", err);
        errno = err;
        return -1;
    }
    record("close -> 0\n");
    return 0;
}

}  // extern "C"
