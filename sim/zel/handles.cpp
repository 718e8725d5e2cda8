// The table of handles and a handle's life: bind at an address, unbind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "blocks.h"
#include "handles.h"

namespace zel_sim {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_receiver_left = PTHREAD_COND_INITIALIZER;

namespace {

constexpr int kMaxHandles = 256;
constexpr uint32_t kFirstFreshSap = 32768;
constexpr uint32_t kLastFreshSap = 65535;
constexpr uint32_t kDefaultNode = 0xfe000000u;
constexpr int kSendWaitMs = 2000;

Handle *g_handles[kMaxHandles];
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

// A forked child has none of its parent's other threads: none of the
// parent's receives goes on in it.
void forget_receivers_after_fork() {
    for (Handle *h : g_handles)
        if (h) h->receivers = 0;
}

void watch_forks() { pthread_atfork(nullptr, nullptr, forget_receivers_after_fork); }

int env_int(const char *name, int fallback) {
    const char *text = getenv(name);
    if (!text || !*text) return fallback;
    char *end = nullptr;
    const long v = strtol(text, &end, 0);
    return *end == '\0' && v >= 0 && v <= 3600000 ? static_cast<int>(v) : fallback;
}

// The first token of a handle. Random, so that a late reply meant for an
// earlier owner of the same address does not match a new owner's request.
// Before the kernel has entropy (a machine just booted), the process, the
// time and a count of this process's handles: two handles made in the same
// millisecond still start far apart. Call with the table lock held.
uint32_t first_token() {
    static uint32_t handles_made = 0;
    ++handles_made;
    uint32_t token = 0;
    if (getrandom(&token, sizeof token, GRND_NONBLOCK) != sizeof token)
        token = (static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(now_ms()) ^ (handles_made << 20)) *
                2654435761u;
    return token != 0 ? token : 1;
}

// Binds fd at addr. A name is held only while a socket holds it, so a live
// holder is the only reason for EADDRINUSE. Call with the desk's lock
// held. 0 or an errno value.
int bind_socket(int fd, const zel_sim::Desk &desk, const zel_addr &addr) {
    const zel_sim::SocketName name = zel_sim::socket_name(desk, addr);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&name.addr), name.len) != 0) return errno;
    // A consumer entry of this address belongs to a former owner.
    zel_sim::forget_consumer_entries(desk, addr);
    return 0;
}

}  // namespace

Handle *find(int32_t handle) {
    if (handle < 1 || handle > kMaxHandles) return nullptr;
    return g_handles[handle - 1];
}

int32_t fail(int err, Handle *h) {
    if (h) h->last_error = err;
    errno = err;
    return -1;
}

uint32_t local_node() {
    const char *text = getenv("ZEL_SIM_NODE");
    if (!text || !*text) return kDefaultNode;
    char *end = nullptr;
    const unsigned long v = strtoul(text, &end, 16);
    return *end == '\0' ? static_cast<uint32_t>(v) : kDefaultNode;
}

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Binds a new handle at addr, or at the first free SAP of the node when
// fresh is set.
int32_t bind_handle(zel_addr addr, bool fresh, const char *name) {
    pthread_once(&g_fork_once, watch_forks);
    TableLock table;
    int slot = 0;
    while (slot < kMaxHandles && g_handles[slot]) ++slot;
    if (slot == kMaxHandles) return fail(EMFILE);

    std::unique_ptr<Handle> h(new Handle);
    if (!zel_sim::open_desk(true, &h->desk)) return fail(errno);
    h->fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!h->fd) return fail(errno);
    const int fd = h->fd.get();
    // A receiver that stops reading must not block a sender for ever.
    const timeval send_wait = {kSendWaitMs / 1000, (kSendWaitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
    // Any user may send to an abstract name: each message says whose it is.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return fail(errno);

    int err;
    {
        const zel_sim::DirLock lock(h->desk);
        if (!lock.held()) {
            err = errno ? errno : EIO;
        } else if (!fresh) {
            err = bind_socket(fd, h->desk, addr);
        } else {
            err = EADDRNOTAVAIL;
            for (uint32_t sap = kFirstFreshSap; sap <= kLastFreshSap && err != 0; ++sap) {
                addr.sap = sap;
                err = bind_socket(fd, h->desk, addr);
                if (err == EADDRINUSE) err = EADDRNOTAVAIL;
                else if (err != 0) break;
            }
        }
    }
    if (err != 0) return fail(err);

    h->owner = getpid();
    h->user = getuid();
    h->addr = addr;
    h->next_token = first_token();
    h->recv_wait_ms = env_int("ZEL_SIM_RECV_TIMEOUT_MS", kDefaultRecvWaitMs);
    snprintf(h->name, sizeof h->name, "%s", name ? name : "");
    g_handles[slot] = h.release();
    return slot + 1;
}

int32_t unbind_handle(int32_t handle) {
    Handle *h;
    {
        TableLock table;
        h = find(handle);
        if (!h) return fail(EBADF);
        g_handles[handle - 1] = nullptr;
        if (h->receivers > 0) {
            // Receives wait on the socket. Woken, they find the handle
            // closing and leave it; a forked child leaves the socket, which
            // it shares with its parent, as it is and lets them time out.
            h->closing = true;
            if (h->owner == getpid()) shutdown(h->fd.get(), SHUT_RDWR);
            while (h->receivers > 0) pthread_cond_wait(&g_receiver_left, &g_lock);
        }
    }
    h->fd.close();  // the last descriptor of the socket gives its name back
    if (h->owner == getpid()) {
        const zel_sim::DirLock lock(h->desk);
        if (lock.held()) zel_sim::forget_consumer_entries(h->desk, h->addr);
    }
    for (const auto &kept : h->queue) release(kept.second);
    delete h;
    return 0;
}

}  // namespace zel_sim
