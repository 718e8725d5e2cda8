/* The failure points that libfiu's POSIX preload does not have: the calls
 * of the library that it leaves out (fcntl, system, stat, mkdir, mknod,
 * chmod, ioctl, setenv), and close and fclose, whose libfiu
 * wrappers fail without releasing anything while Linux always releases the
 * descriptor and glibc always frees the stream, and a write cut to half its
 * bytes (libfiu's shortened write may leave the count as it was).
 *
 * And the card's services, which the library imports (src/platform/): each
 * call that can fail fails as the service documents it, without doing its
 * work: the messaging service's bind, send, receive (a failure, or a
 * time-out), consumer count and list, and option store; the card
 * information calls; the syslog relay; the device-error maps (no map). An
 * unbind or a drop that fails still releases the handle or the message, as
 * close does, so that what the service holds is not counted as the
 * library's. The cycle timer has no failure of its own: its point is a
 * stall, the counter read an hour later than it is. The accessors of a
 * message or a reply slot and the service's error code cannot fail and
 * have no point.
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

static int (*real_fcntl)(int, int, ...);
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

/* The card's services, as src/platform/ declares them. */
typedef struct zel_msg zel_msg;
static int32_t (*real_zel_bind)(int32_t, int32_t, const void *, const char *);
static int32_t (*real_zel_unbind)(int32_t, int32_t);
static int32_t (*real_zel_send)(int32_t, const void *, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t);
static int32_t (*real_zel_recv)(int32_t, zel_msg *, const void *);
static int32_t (*real_zel_drop)(int32_t, zel_msg *);
static int32_t (*real_zel_options_set)(int32_t, uint32_t, uint16_t);
static int32_t (*real_zel_opc_num_consumers_get)(int32_t, uint32_t);
static int32_t (*real_zel_opc_consumers_list)(int32_t, uint32_t, uint32_t *, uint32_t);
static int (*real_get_slot_id)(uint8_t *);
static int (*real_get_sw_card_id)(uint16_t *);
static int (*real_get_sw_card_name)(char *);
static int (*real_get_sup_ip_addr)(char *);
static int (*real_get_sup_acct_info)(unsigned char *);
static int (*real_get_card_module_info)(unsigned char *);
static int (*real_card_is_net_boot_mode)(int *);
static int (*real_syslog_send_lc_message)(int, void *, int, const char *, ...);
static const void *(*real_dev_get_err_type_string_map)(uint32_t *);
static const void *(*real_dev_get_err_enum_string_map)(uint32_t, uint32_t *);
static uint64_t (*real_timer_diff_cycle_in_msec)(uint64_t, uint64_t);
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
    FIND(fcntl);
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
    /* The services are the stand-ins' (or a test's own): looked up alike,
     * and missing only in a program that never calls them. */
#define FIND_SERVICE(name) *(void **)&real_##name = dlsym(RTLD_NEXT, #name)
    FIND_SERVICE(zel_bind);
    FIND_SERVICE(zel_unbind);
    FIND_SERVICE(zel_send);
    FIND_SERVICE(zel_recv);
    FIND_SERVICE(zel_drop);
    FIND_SERVICE(zel_options_set);
    FIND_SERVICE(zel_opc_num_consumers_get);
    FIND_SERVICE(zel_opc_consumers_list);
    FIND_SERVICE(get_slot_id);
    FIND_SERVICE(get_sw_card_id);
    FIND_SERVICE(get_sw_card_name);
    FIND_SERVICE(get_sup_ip_addr);
    FIND_SERVICE(get_sup_acct_info);
    FIND_SERVICE(get_card_module_info);
    FIND_SERVICE(card_is_net_boot_mode);
    FIND_SERVICE(syslog_send_lc_message);
    FIND_SERVICE(dev_get_err_type_string_map);
    FIND_SERVICE(dev_get_err_enum_string_map);
    FIND_SERVICE(timer_diff_cycle_in_msec);
#undef FIND_SERVICE
#undef FIND
    loading_process = (pid_t)syscall(SYS_getpid);
}

/* True when the named point fails this call; errno is then set. */
static int injected(const char *point, int default_errno) {
    if ((pid_t)syscall(SYS_getpid) != loading_process) return 0;
    if (!fiu_fail(point)) return 0;
    const intptr_t info = (intptr_t)fiu_failinfo();
    if (info != 0 || default_errno != 0) errno = info != 0 ? (int)info : default_errno;
    return 1;
}

int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (injected("posix/io/oc/fcntl", EBADF)) return -1;
    return real_fcntl(fd, command, arg);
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

/* The messaging service: a failure returns a negative value with errno set
 * (zel_recv: any value but 0). */
int32_t zel_bind(int32_t kind, int32_t sap, const void *opts, const char *name) {
    if (injected("platform/zel/bind", ENOBUFS)) return -1;
    return real_zel_bind(kind, sap, opts, name);
}

int32_t zel_unbind(int32_t handle, int32_t flags) {
    const int32_t unbound = real_zel_unbind(handle, flags);
    if (injected("platform/zel/unbind", EIO)) return -1;
    return unbound;
}

int32_t zel_send(int32_t handle, const void *dest, uint32_t opcode, const void *payload, uint32_t len,
                 void *slot, uint32_t flags, uint32_t reserved) {
    if (injected("platform/zel/send", EIO)) return -1;
    return real_zel_send(handle, dest, opcode, payload, len, slot, flags, reserved);
}

int32_t zel_recv(int32_t handle, zel_msg *msg, const void *opts) {
    if (injected("platform/zel/recv", EIO)) return -1;
    return real_zel_recv(handle, msg, opts);
}

int32_t zel_drop(int32_t handle, zel_msg *msg) {
    const int32_t dropped = real_zel_drop(handle, msg);
    if (injected("platform/zel/drop", EINVAL)) return -1;
    return dropped;
}

int32_t zel_options_set(int32_t handle, uint32_t opcode, uint16_t options) {
    if (injected("platform/zel/options_set", EINVAL)) return -1;
    return real_zel_options_set(handle, opcode, options);
}

int32_t zel_opc_num_consumers_get(int32_t handle, uint32_t opcode) {
    if (injected("platform/zel/opc_num_consumers_get", EIO)) return -1;
    return real_zel_opc_num_consumers_get(handle, opcode);
}

int32_t zel_opc_consumers_list(int32_t handle, uint32_t opcode, uint32_t *saps, uint32_t count) {
    if (injected("platform/zel/opc_consumers_list", EIO)) return -1;
    return real_zel_opc_consumers_list(handle, opcode, saps, count);
}

/* The card information service: a failure returns non-zero with errno set;
 * card_is_net_boot_mode returns the error code itself. */
#define CARD_INFO(name, type)                                      \
    int name(type out) {                                           \
        if (injected("platform/cardinfo/" #name, EIO)) return -1;  \
        return real_##name(out);                                   \
    }
CARD_INFO(get_slot_id, uint8_t *)
CARD_INFO(get_sw_card_id, uint16_t *)
CARD_INFO(get_sw_card_name, char *)
CARD_INFO(get_sup_ip_addr, char *)
CARD_INFO(get_sup_acct_info, unsigned char *)
CARD_INFO(get_card_module_info, unsigned char *)
#undef CARD_INFO

int card_is_net_boot_mode(int *is_net_boot) {
    if (injected("platform/cardinfo/card_is_net_boot_mode", EIO)) return errno;
    return real_card_is_net_boot_mode(is_net_boot);
}

/* The syslog relay: the library always passes three values (the facility
 * name, the severity, the text). A failed relay carries nothing. */
int syslog_send_lc_message(int kind, void *dest, int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const char *facility = va_arg(args, const char *);
    const int severity = va_arg(args, int);
    const char *text = va_arg(args, const char *);
    va_end(args);
    if (injected("platform/syslog/send_lc_message", EIO)) return -1;
    return real_syslog_send_lc_message(kind, dest, priority, format, facility, severity, text);
}

/* The device-error maps: none, as on a card without that block. */
const void *dev_get_err_type_string_map(uint32_t *count) {
    if (injected("platform/deverr/type_string_map", 0)) return NULL;
    return real_dev_get_err_type_string_map(count);
}

const void *dev_get_err_enum_string_map(uint32_t selector, uint32_t *count) {
    if (injected("platform/deverr/enum_string_map", 0)) return NULL;
    return real_dev_get_err_enum_string_map(selector, count);
}

/* The cycle timer read an hour late: a caller stalled that long. */
uint64_t timer_diff_cycle_in_msec(uint64_t later, uint64_t earlier) {
    const uint64_t msec = real_timer_diff_cycle_in_msec(later, earlier);
    if (injected("platform/timer/stall", 0)) return msec + 3600u * 1000u;
    return msec;
}
