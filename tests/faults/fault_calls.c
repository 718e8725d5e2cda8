/* The failure points that libfiu's POSIX preload does not have: the calls
 * of the library that it leaves out (dup2, fcntl, execve, pipe2,
 * system, stat, mkdir, mknod, chmod, ioctl, setenv), and close and fclose,
 * whose libfiu wrappers fail without releasing anything while Linux always
 * releases the descriptor and glibc always frees the stream, and a write
 * cut to half its bytes (libfiu's shortened write may leave the count as it
 * was).
 *
 * It also counts the heap blocks live in the process (every malloc, calloc
 * and realloc that gives a block, every free that takes one), for the check
 * that an injected failure leaves no block behind: a count, not the bytes,
 * since libfiu itself keeps copies of failure point names of varying
 * length that it replaces as it goes.
 *
 * Preloaded ahead of libfiu's own preloads. Each wrapper asks libfiu
 * (fiu_fail) whether to fail; the failure information, when given, is the
 * errno to set. close and fclose have points of their own names, so that
 * libfiu's wrappers, which come next, never fail the same call. The next
 * definitions (libfiu's, the desk's stand-ins, glibc's) are looked up once
 * at load time, so that a wrapper never binds a symbol in a process other
 * than the one that loaded it, where it must not take a lock. A wrapper
 * therefore asks libfiu only in the process that loaded it; in any other it
 * calls the next definition at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fiu.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static pid_t loading_process;

static int (*real_dup2)(int, int);
static int (*real_fcntl)(int, int, ...);
static int (*real_execve)(const char *, char *const[], char *const[]);
static int (*real_pipe2)(int[2], int);
static int (*real_system)(const char *);
static int (*real_stat)(const char *, struct stat *);
static int (*real_mkdir)(const char *, mode_t);
static int (*real_mknod)(const char *, mode_t, dev_t);
static int (*real_chmod)(const char *, mode_t);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_setenv)(const char *, const char *, int);
static int (*real_close)(int);
static ssize_t (*real_write)(int, const void *, size_t);
static int (*real_fclose)(FILE *);
static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static void (*real_free)(void *);

/* glibc's own, for the allocations dlsym makes before the next ones are known. */
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void __libc_free(void *);

static long live_blocks;

/* The number of heap blocks allocated and not yet freed. */
long lcutil_fault_calls_live_blocks(void) { return __atomic_load_n(&live_blocks, __ATOMIC_RELAXED); }

static void count(long change) { __atomic_fetch_add(&live_blocks, change, __ATOMIC_RELAXED); }

__attribute__((constructor)) static void find_real_calls(void) {
#define FIND(name)                                           \
    do {                                                     \
        *(void **)&real_##name = dlsym(RTLD_NEXT, #name);    \
        if (real_##name == NULL) abort();                    \
    } while (0)
    FIND(dup2);
    FIND(fcntl);
    FIND(execve);
    FIND(pipe2);
    FIND(system);
    FIND(stat);
    FIND(mkdir);
    FIND(mknod);
    FIND(chmod);
    FIND(ioctl);
    FIND(setenv);
    FIND(close);
    FIND(write);
    FIND(fclose);
    FIND(malloc);
    FIND(calloc);
    FIND(realloc);
    FIND(free);
#undef FIND
    loading_process = (pid_t)syscall(SYS_getpid);
}

/* True when the named point fails this call; errno is then set. */
static int injected(const char *point, int default_errno) {
    if ((pid_t)syscall(SYS_getpid) != loading_process) return 0;
    if (!fiu_fail(point)) return 0;
    const intptr_t info = (intptr_t)fiu_failinfo();
    errno = info != 0 ? (int)info : default_errno;
    return 1;
}

int dup2(int fd, int target) {
    if (injected("posix/io/oc/dup2", EBADF)) return -1;
    return real_dup2(fd, target);
}

int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (injected("posix/io/oc/fcntl", EBADF)) return -1;
    return real_fcntl(fd, command, arg);
}

int execve(const char *path, char *const argv[], char *const envp[]) {
    if (injected("posix/proc/execve", ENOMEM)) return -1;
    return real_execve(path, argv, envp);
}

int pipe2(int fds[2], int flags) {
    if (injected("posix/io/oc/pipe2", EMFILE)) return -1;
    return real_pipe2(fds, flags);
}

/* system makes its child inside glibc: this is the child creation of the
 * callers that run a shell. */
int system(const char *command) {
    if (injected("posix/proc/system", EAGAIN)) return -1;
    return real_system(command);
}

int stat(const char *path, struct stat *st) {
    if (injected("posix/io/dir/stat", EACCES)) return -1;
    return real_stat(path, st);
}

int mkdir(const char *path, mode_t mode) {
    if (injected("posix/io/dir/mkdir", ENOSPC)) return -1;
    return real_mkdir(path, mode);
}

int mknod(const char *path, mode_t mode, dev_t device) {
    if (injected("posix/io/dir/mknod", ENOSPC)) return -1;
    return real_mknod(path, mode, device);
}

int chmod(const char *path, mode_t mode) {
    if (injected("posix/io/dir/chmod", EIO)) return -1;
    return real_chmod(path, mode);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (injected("posix/io/ioctl", EIO)) return -1;
    return real_ioctl(fd, request, arg);
}

int setenv(const char *name, const char *value, int overwrite) {
    if (injected("libc/env/setenv", ENOMEM)) return -1;
    return real_setenv(name, value, overwrite);
}

/* Half of the bytes are written: a short write, as a full pipe or disk gives. */
ssize_t write(int fd, const void *bytes, size_t count) {
    if (injected("posix/io/rw/write/half", 0)) return real_write(fd, bytes, count / 2);
    return real_write(fd, bytes, count);
}

/* The descriptor is released whatever close reports, as on Linux. */
int close(int fd) {
    const int closed = real_close(fd);
    if (injected("posix/io/oc/close-released", EIO)) return -1;
    return closed;
}

/* The stream is freed whatever fclose reports, as in glibc. */
int fclose(FILE *stream) {
    const int closed = real_fclose(stream);
    if (injected("posix/stdio/oc/fclose-released", EIO)) return EOF;
    return closed;
}

void *malloc(size_t size) {
    void *block = real_malloc != NULL ? real_malloc(size) : __libc_malloc(size);
    if (block != NULL) count(1);
    return block;
}

void *calloc(size_t n, size_t size) {
    void *block = real_calloc != NULL ? real_calloc(n, size) : __libc_calloc(n, size);
    if (block != NULL) count(1);
    return block;
}

void *realloc(void *old, size_t size) {
    void *block = real_realloc != NULL ? real_realloc(old, size) : __libc_realloc(old, size);
    if (old == NULL && block != NULL) count(1);
    if (old != NULL && size == 0) count(-1);
    return block;
}

void free(void *block) {
    if (block == NULL) return;
    count(-1);
    if (real_free != NULL)
        real_free(block);
    else
        __libc_free(block);
}
