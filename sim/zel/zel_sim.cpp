// Desk stand-in of the card's messaging service. Every handle is a datagram
// socket bound at "<dir>/<node>-<sap>"; a send is one datagram to the
// destination's socket. There is no daemon: processes share only the
// directory (see sim_dir.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sim_dir.h"
#include "wire.h"
#include "zel_sim.h"

namespace {

using zel_sim::Received;
using zel_sim::WireHeader;

constexpr int kMaxHandles = 256;
constexpr uint32_t kFirstFreshSap = 32768;
constexpr uint32_t kLastFreshSap = 65535;
constexpr uint32_t kDefaultNode = 0xfe000000u;
constexpr int kDefaultRecvWaitMs = 1000;
constexpr int kSendWaitMs = 2000;
// Messages that arrive while a handle waits for another token are kept for
// later receives, up to this many.
constexpr size_t kMaxQueued = 1024;
// A list call this soon after a count of the same opcode takes the count's
// listing, so that the pair makes one lookup.
constexpr long long kCountThenListMs = 50;

// What the service keeps in a reply slot: the token, then the request's
// destination and opcode.
struct SlotContents {
    uint32_t token;
    zel_addr dest;
    uint32_t opcode;
};
static_assert(sizeof(SlotContents) <= sizeof(zel_rr_slot));

// The last listing of an opcode's consumers, kept by the handle that asked.
struct KnownConsumers {
    uint32_t opcode = 0;
    zel_sim::Listing listing;
    long long counted_at_ms = -1;  // the count that a list call may take, if any
};

struct Handle {
    int fd = -1;
    pid_t owner = 0;  // a forked child that unbinds must not remove the parent's socket
    zel_addr addr{};
    char name[zel_sim::kNameSize] = {};
    uint32_t next_token = 1;
    int last_error = 0;
    std::vector<std::pair<uint32_t, uint16_t>> options;
    std::deque<Received *> queue;
    bool warned_full = false;
    std::vector<unsigned char> datagram;  // where a receive reads, before the message gets its own copy
    std::vector<KnownConsumers> known;
    zel_sim::Prober prober;  // kept, so that a lookup costs one system call per consumer
};

// The table of handles; one lock guards it and every handle's fields. A
// receive waits without holding it.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Handle *g_handles[kMaxHandles];

class TableLock {
public:
    TableLock() { pthread_mutex_lock(&g_lock); }
    ~TableLock() { pthread_mutex_unlock(&g_lock); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

Handle *find(int32_t handle) {
    if (handle < 1 || handle > kMaxHandles) return nullptr;
    return g_handles[handle - 1];
}

int32_t fail(int err, Handle *h = nullptr) {
    if (h) h->last_error = err;
    errno = err;
    return -1;
}

int env_int(const char *name, int fallback) {
    const char *text = getenv(name);
    if (!text || !*text) return fallback;
    char *end = nullptr;
    const long v = strtol(text, &end, 0);
    return *end == '\0' && v >= 0 && v <= 3600000 ? static_cast<int>(v) : fallback;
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

// Binds fd at addr, taking over an address whose process died. Call with
// the directory lock held. 0 or an errno value.
int bind_socket(int fd, const zel_addr &addr) {
    sockaddr_un sa;
    if (!zel_sim::socket_address(addr, &sa)) return ENAMETOOLONG;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) {
            // A consumer entry of this address belongs to a former owner.
            zel_sim::forget_consumer_entries(addr);
            return 0;
        }
        if (errno != EADDRINUSE) return errno;
        if (zel_sim::probe(sa) == zel_sim::Liveness::kAlive) return EADDRINUSE;
        unlink(sa.sun_path);
    }
    return EADDRINUSE;
}

// Binds a new handle at addr, or at the first free SAP of the node when
// fresh is set.
int32_t bind_handle(zel_addr addr, bool fresh, const char *name) {
    TableLock table;
    int slot = 0;
    while (slot < kMaxHandles && g_handles[slot]) ++slot;
    if (slot == kMaxHandles) return fail(EMFILE);

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    // A receiver that stops reading must not block a sender for ever.
    const timeval send_wait = {kSendWaitMs / 1000, (kSendWaitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);

    int err;
    {
        zel_sim::DirLock lock;
        if (!lock.held()) {
            err = errno ? errno : EIO;
        } else if (!fresh) {
            err = bind_socket(fd, addr);
        } else {
            err = EADDRNOTAVAIL;
            for (uint32_t sap = kFirstFreshSap; sap <= kLastFreshSap && err != 0; ++sap) {
                addr.sap = sap;
                err = bind_socket(fd, addr);
                if (err == EADDRINUSE) err = EADDRNOTAVAIL;
                else if (err != 0) break;
            }
        }
    }
    if (err != 0) {
        close(fd);
        return fail(err);
    }

    Handle *h = new Handle;
    h->fd = fd;
    h->owner = getpid();
    h->addr = addr;
    h->next_token = first_token();
    snprintf(h->name, sizeof h->name, "%s", name ? name : "");
    g_handles[slot] = h;
    return slot + 1;
}

int32_t send_datagram(Handle *h, const zel_addr &dest, uint32_t opcode, uint32_t token, uint32_t reply_to,
                      const void *payload, uint32_t len) {
    if (payload == nullptr && len > 0) return fail(EINVAL, h);
    if (len > zel_sim::kMaxPayload) return fail(EMSGSIZE, h);
    sockaddr_un sa;
    if (!zel_sim::socket_address(dest, &sa)) return fail(ENAMETOOLONG, h);

    WireHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.magic = zel_sim::kWireMagic;
    hdr.opcode = opcode;
    hdr.token = token;
    hdr.reply_to = reply_to;
    hdr.payload_len = len;
    memcpy(hdr.name, h->name, sizeof hdr.name);

    iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<void *>(payload), len}};
    msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &sa;
    m.msg_namelen = sizeof sa;
    m.msg_iov = iov;
    m.msg_iovlen = len > 0 ? 2 : 1;
    while (sendmsg(h->fd, &m, MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) return fail(errno, h);
    }
    return 0;
}

bool matches(const Received *r, uint32_t token) { return token == 0 || r->hdr.reply_to == token; }

// Takes one datagram off the socket without waiting. Returns false when
// none is there; *out stays null for a datagram that was not a message.
bool read_datagram(Handle *h, Received **out) {
    *out = nullptr;
    if (h->datagram.empty()) h->datagram.resize(sizeof(WireHeader) + zel_sim::kMaxPayload);
    sockaddr_un from;
    socklen_t from_len = sizeof from;
    memset(&from, 0, sizeof from);
    // MSG_TRUNC gives the datagram's whole size, so one too big shows.
    const ssize_t got = recvfrom(h->fd, h->datagram.data(), h->datagram.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr *>(&from), &from_len);
    if (got < 0) return false;
    const size_t n = static_cast<size_t>(got);
    WireHeader hdr;
    if (n < sizeof hdr || n > h->datagram.size()) return true;  // not a message: dropped
    memcpy(&hdr, h->datagram.data(), sizeof hdr);
    if (hdr.magic != zel_sim::kWireMagic || hdr.payload_len != n - sizeof hdr) return true;
    auto *r = static_cast<Received *>(malloc(offsetof(Received, hdr) + n));
    if (!r) return true;
    memcpy(&r->hdr, h->datagram.data(), n);
    r->hdr.name[sizeof r->hdr.name - 1] = '\0';
    r->reserved = 0;
    if (from_len <= offsetof(sockaddr_un, sun_path) || !zel_sim::address_of_socket(from.sun_path, &r->src)) {
        r->src = zel_addr{0, 0};  // an unbound sender cannot be answered
    }
    *out = r;
    return true;
}

Received *take_queued(Handle *h, uint32_t token) {
    for (auto it = h->queue.begin(); it != h->queue.end(); ++it) {
        if (matches(*it, token)) {
            Received *r = *it;
            h->queue.erase(it);
            return r;
        }
    }
    return nullptr;
}

void keep_for_later(Handle *h, Received *r) {
    if (h->queue.size() < kMaxQueued) {
        h->queue.push_back(r);
        return;
    }
    if (!h->warned_full) {
        fprintf(stderr, "zel-sim: %08x-%u: %zu messages waiting, dropping more\n", h->addr.node, h->addr.sap,
                h->queue.size());
        h->warned_full = true;
    }
    free(r);
}

int32_t receive(int32_t handle, zel_msg *msg, uint32_t token, int wait_ms) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    if (!msg) return fail(EINVAL, h);

    const long long deadline = now_ms() + wait_ms;
    Received *r = take_queued(h, token);
    while (!r) {
        Received *incoming;
        while (!r && read_datagram(h, &incoming)) {
            if (!incoming) continue;
            if (matches(incoming, token)) r = incoming;
            else keep_for_later(h, incoming);
        }
        if (r) break;
        const long long left = deadline - now_ms();
        if (left <= 0) return fail(wait_ms == 0 ? ENOMSG : ETIME, h);

        pollfd p = {h->fd, POLLIN, 0};
        pthread_mutex_unlock(&g_lock);
        const int ready = poll(&p, 1, static_cast<int>(left));
        const int poll_errno = errno;
        pthread_mutex_lock(&g_lock);
        if (find(handle) != h) return fail(EBADF);
        if (ready < 0 && poll_errno != EINTR) return fail(poll_errno, h);
    }

    msg->opcode = r->hdr.opcode;
    msg->payload_len = r->hdr.payload_len;
    msg->payload = r->payload();
    msg->src = r->src;
    msg->token = r->hdr.token;
    msg->flags = r->hdr.reply_to != 0 ? 1u : 0u;
    msg->priv = r;
    return 0;
}

KnownConsumers *known_consumers(Handle *h, uint32_t opcode) {
    for (KnownConsumers &k : h->known)
        if (k.opcode == opcode) return &k;
    return nullptr;
}

bool all_alive(Handle *h, const std::vector<uint32_t> &saps) {
    if (!h->prober.usable()) return false;
    for (uint32_t sap : saps) {
        sockaddr_un sa;
        if (!zel_sim::socket_address(zel_addr{h->addr.node, sap}, &sa) ||
            h->prober.probe(sa) != zel_sim::Liveness::kAlive)
            return false;
    }
    return true;
}

// The live consumers of opcode on the handle's node. While the list stays
// as the handle last read it, probing the consumers it read is enough: no
// lock, no scan. A consumer found dead sends the lookup through the scan,
// which removes its entry. Null when the directory's lock cannot be taken.
const std::vector<uint32_t> *lookup_consumers(Handle *h, uint32_t opcode) {
    KnownConsumers *known = known_consumers(h, opcode);
    zel_sim::ListStamp stamp;
    if (known && known->listing.stamped && zel_sim::list_stamp(opcode, &stamp) && stamp == known->listing.stamp &&
        all_alive(h, known->listing.saps)) {
        return &known->listing.saps;
    }
    zel_sim::DirLock lock;
    if (!lock.held()) return nullptr;
    if (!known) {
        h->known.emplace_back();
        known = &h->known.back();
        known->opcode = opcode;
    }
    known->listing = zel_sim::live_consumers(opcode, h->addr.node);
    return &known->listing.saps;
}

}  // namespace

extern "C" {

int32_t zel_bind(int32_t kind, int32_t sap, const zel_bind_opts *opts, const char *name) {
    (void)kind;  // the desk has one kind of handle; the options mean nothing here
    (void)opts;
    if (sap == -1) return bind_handle(zel_addr{local_node(), 0}, true, name);
    if (sap <= 0) return fail(EINVAL);
    return bind_handle(zel_addr{local_node(), static_cast<uint32_t>(sap)}, false, name);
}

int32_t zel_sim_bind_at(uint32_t node, uint32_t sap, const char *name) {
    if (sap == 0) return fail(EINVAL);
    return bind_handle(zel_addr{node, sap}, false, name);
}

int32_t zel_unbind(int32_t handle, int32_t flags) {
    (void)flags;
    Handle *h;
    {
        TableLock table;
        h = find(handle);
        if (!h) return fail(EBADF);
        g_handles[handle - 1] = nullptr;
    }
    close(h->fd);
    if (h->owner == getpid()) {
        zel_sim::DirLock lock;
        zel_sim::forget_consumer_entries(h->addr);
        sockaddr_un sa;
        if (zel_sim::socket_address(h->addr, &sa)) unlink(sa.sun_path);
    }
    for (Received *r : h->queue) free(r);
    delete h;
    return 0;
}

int32_t zel_send(int32_t handle, const zel_addr *dest, uint32_t opcode, const void *payload, uint32_t len,
                 zel_rr_slot *slot, uint32_t flags, uint32_t reserved) {
    (void)flags;
    (void)reserved;
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    if (!dest) return fail(EINVAL, h);
    const zel_addr to = *dest;
    uint32_t token = 0;
    if (slot) {
        token = h->next_token++;
        if (h->next_token == 0) h->next_token = 1;
    }
    if (send_datagram(h, to, opcode, token, 0, payload, len) < 0) {
        if (slot) memset(slot, 0, sizeof *slot);
        return -1;
    }
    if (slot) {
        const SlotContents contents = {token, to, opcode};
        memset(slot, 0, sizeof *slot);
        memcpy(slot, &contents, sizeof contents);
    }
    return 0;
}

int32_t zel_sim_reply(int32_t handle, const zel_msg *request, const void *payload, uint32_t len) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    if (!request || request->token == 0 || request->src.sap == 0) return fail(EINVAL, h);
    return send_datagram(h, request->src, request->opcode, 0, request->token, payload, len);
}

int32_t zel_recv(int32_t handle, zel_msg *msg, const zel_recv_opts *opts) {
    const uint32_t token = opts ? opts->w[3] : 0;
    return receive(handle, msg, token, env_int("ZEL_SIM_RECV_TIMEOUT_MS", kDefaultRecvWaitMs));
}

int32_t zel_sim_recv_for(int32_t handle, zel_msg *msg, uint32_t token, int32_t wait_ms) {
    return receive(handle, msg, token, wait_ms < 0 ? 0 : wait_ms);
}

uint32_t zel_opc_get(const zel_msg *msg) { return msg->opcode; }

void *zel_payload_get(const zel_msg *msg) { return msg->payload; }

const char *zel_sim_sender_name(const zel_msg *msg) {
    return msg && msg->priv ? static_cast<const Received *>(msg->priv)->hdr.name : "";
}

int32_t zel_drop(int32_t handle, zel_msg *msg) {
    (void)handle;  // the message owns its memory whatever became of the handle
    if (!msg || !msg->priv) return fail(EINVAL);
    free(msg->priv);
    memset(msg, 0, sizeof *msg);
    return 0;
}

uint16_t zel_options_get(int32_t handle, uint32_t opcode) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) {
        fail(EBADF);
        return 0;
    }
    for (const auto &o : h->options)
        if (o.first == opcode) return o.second;
    return 0;
}

int32_t zel_options_set(int32_t handle, uint32_t opcode, uint16_t options) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    for (auto &o : h->options) {
        if (o.first == opcode) {
            o.second = options;
            return 0;
        }
    }
    h->options.emplace_back(opcode, options);
    return 0;
}

int32_t zel_sim_register_consumer(int32_t handle, uint32_t opcode) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    zel_sim::DirLock lock;
    if (!lock.held() || !zel_sim::add_consumer(opcode, h->addr)) return fail(errno ? errno : EIO, h);
    return 0;
}

int32_t zel_sim_unregister_consumer(int32_t handle, uint32_t opcode) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    zel_sim::DirLock lock;
    if (!lock.held() || !zel_sim::remove_consumer(opcode, h->addr)) return fail(errno ? errno : EIO, h);
    return 0;
}

int32_t zel_opc_num_consumers_get(int32_t handle, uint32_t opcode) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    const std::vector<uint32_t> *live = lookup_consumers(h, opcode);
    if (!live) return fail(errno ? errno : EIO, h);
    known_consumers(h, opcode)->counted_at_ms = now_ms();
    return static_cast<int32_t>(live->size());
}

int32_t zel_opc_consumers_list(int32_t handle, uint32_t opcode, uint32_t *saps, uint32_t count) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    if (!saps && count > 0) return fail(EINVAL, h);
    KnownConsumers *counted = known_consumers(h, opcode);
    const std::vector<uint32_t> *live;
    if (counted && counted->counted_at_ms >= 0 && now_ms() - counted->counted_at_ms <= kCountThenListMs) {
        live = &counted->listing.saps;  // what the count just found, probes and all
    } else {
        live = lookup_consumers(h, opcode);
        if (!live) return fail(errno ? errno : EIO, h);
    }
    known_consumers(h, opcode)->counted_at_ms = -1;
    // Fewer consumers than the caller counted: one left in between, and the
    // caller's array cannot be filled with real SAPs.
    if (live->size() < count) return fail(EAGAIN, h);
    for (uint32_t i = 0; i < count; ++i) saps[i] = (*live)[i];
    return static_cast<int32_t>(count);
}

uint32_t zel_rr_token_get(const zel_rr_slot *slot) {
    uint32_t token;
    memcpy(&token, slot, sizeof token);
    return token;
}

int32_t zel_errno_get(int32_t handle) {
    TableLock table;
    Handle *h = find(handle);
    return h ? h->last_error : EBADF;
}

int32_t zel_sim_handle_addr(int32_t handle, zel_addr *out) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    if (!out) return fail(EINVAL, h);
    *out = h->addr;
    return 0;
}

int32_t zel_sim_addr_alive(uint32_t node, uint32_t sap) {
    sockaddr_un sa;
    if (!zel_sim::socket_address(zel_addr{node, sap}, &sa)) return 0;
    return zel_sim::probe(sa) == zel_sim::Liveness::kAlive ? 1 : 0;
}

const char *zel_sim_dir(void) { return zel_sim::dir(); }

}  // extern "C"
