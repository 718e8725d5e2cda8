// Desk stand-in of the card's messaging service. Every handle is a datagram
// socket bound at an abstract name of its desk's scope; a send is one
// datagram to the destination's name. There is no daemon: processes share
// only the directory of the consumer lists (see sim_dir.h).
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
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
// How long a handle trusts that the consumers of a list it read still live
// while the list stays unchanged. A consumer killed without unbinding
// leaves its entry; a send to it fails at once, and the first lookup after
// this long finds it gone.
constexpr long long kProbeEveryMs = 100;
// How many lists' directories a handle holds open at most.
constexpr size_t kMaxHeldLists = 16;
// Room for the largest datagram; a larger one arrives cut short and is
// dropped.
constexpr size_t kDatagramRoom = sizeof(WireHeader) + zel_sim::kMaxPayload;
// Payloads up to this size are sent from a copy beside their header.
constexpr uint32_t kSmallSend = 512;

// What the service keeps in a reply slot: the token, then the request's
// destination and opcode.
struct SlotContents {
    uint32_t token;
    zel_addr dest;
    uint32_t opcode;
};
static_assert(sizeof(SlotContents) <= sizeof(zel_rr_slot));

// What a handle knows of one opcode's consumers: its last listing, and the
// list's directory, held open so that telling whether the list changed
// costs one fstat.
struct KnownConsumers {
    uint32_t opcode = 0;
    lcutil::OwnedFd list_dir;
    zel_sim::Listing listing;
    long long probed_at_ms = -1;   // when the listed consumers were last seen alive
    long long counted_at_ms = -1;  // the count that a list call may take, if any
};

struct Handle {
    lcutil::OwnedFd fd;
    pid_t owner = 0;  // a forked child that unbinds must not forget the parent's consumer entries
    uid_t user = 0;   // messages from other users are not taken
    zel_addr addr{};
    zel_sim::Desk desk;
    char name[zel_sim::kNameSize] = {};
    uint32_t next_token = 1;
    int last_error = 0;
    int recv_wait_ms = kDefaultRecvWaitMs;  // zel_recv's wait, as the environment gave it at bind
    int socket_wait_ms = 0;                 // the receive time limit set on the socket, 0 for none
    // Receives that wait in the kernel without the table lock. While there
    // are any, the handle is not freed; an unbind wakes them and waits.
    int receivers = 0;
    bool closing = false;
    std::vector<std::pair<uint32_t, uint16_t>> options;
    // Messages kept for later receives, in arrival order, each with the
    // token it answers at hand: a fan-out that awaits its replies in list
    // order looks through many of them, and must not touch every message.
    std::deque<std::pair<uint32_t, Received *>> queue;
    bool warned_full = false;
    std::vector<unsigned char> datagram;  // where a receive reads, before the message gets its own copy
    std::deque<KnownConsumers> known;  // a deque: its entries hold descriptors and never move
    zel_sim::Prober prober;            // kept, so that a probe costs one system call
};

// The table of handles; one lock guards it and every handle's fields. A
// receive waits without holding it.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_receiver_left = PTHREAD_COND_INITIALIZER;
Handle *g_handles[kMaxHandles];
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

class TableLock {
public:
    TableLock() { lock(); }
    ~TableLock() { pthread_mutex_unlock(&g_lock); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    void lock() { pthread_mutex_lock(&g_lock); }
    void unlock() { pthread_mutex_unlock(&g_lock); }
};

// A forked child has none of its parent's other threads: none of the
// parent's receives goes on in it.
void forget_receivers_after_fork() {
    for (Handle *h : g_handles)
        if (h) h->receivers = 0;
}

void watch_forks() { pthread_atfork(nullptr, nullptr, forget_receivers_after_fork); }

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

// After a send found nobody at an address, every list of the handle is
// probed again at its next lookup, so that a consumer that died leaves it.
void distrust_listings(Handle *h) {
    for (KnownConsumers &k : h->known) k.probed_at_ms = -1;
}

int32_t send_datagram(Handle *h, const zel_addr &dest, uint32_t opcode, uint32_t token, uint32_t reply_to,
                      const void *payload, uint32_t len) {
    if (payload == nullptr && len > 0) return fail(EINVAL, h);
    if (len > zel_sim::kMaxPayload) return fail(EMSGSIZE, h);
    zel_sim::SocketName to = zel_sim::socket_name(h->desk, dest);

    // A small message goes out from one buffer with sendto, which the
    // kernel takes more cheaply than sendmsg's vector; a larger one is sent
    // from where its payload lies.
    struct {
        WireHeader hdr;
        unsigned char payload[kSmallSend];
    } out;
    WireHeader &hdr = out.hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.magic = zel_sim::kWireMagic;
    hdr.opcode = opcode;
    hdr.token = token;
    hdr.reply_to = reply_to;
    hdr.payload_len = len;
    memcpy(hdr.name, h->name, sizeof hdr.name);

    const bool small = len <= kSmallSend;
    iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<void *>(payload), len}};
    msghdr m;
    if (small) {
        if (len > 0) memcpy(out.payload, payload, len);
    } else {
        memset(&m, 0, sizeof m);
        m.msg_name = &to.addr;
        m.msg_namelen = to.len;
        m.msg_iov = iov;
        m.msg_iovlen = 2;
    }
    const sockaddr *to_addr = reinterpret_cast<const sockaddr *>(&to.addr);
    while ((small ? sendto(h->fd.get(), &out, sizeof hdr + len, MSG_NOSIGNAL, to_addr, to.len)
                  : sendmsg(h->fd.get(), &m, MSG_NOSIGNAL)) < 0) {
        if (errno == EINTR) continue;
        if (errno != ECONNREFUSED) return fail(errno, h);
        // No socket holds the name: nobody is bound there.
        distrust_listings(h);
        return fail(ENOENT, h);
    }
    return 0;
}

bool matches(const Received *r, uint32_t token) { return token == 0 || r->hdr.reply_to == token; }

// The user whose process sent a datagram; false when it did not say.
bool sender_user(msghdr *m, uid_t *out) {
    for (cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred)))
            continue;
        ucred cred;
        memcpy(&cred, CMSG_DATA(c), sizeof cred);
        *out = cred.uid;
        return true;
    }
    return false;
}

// Most messages are small: a receive reads them straight into a block of
// their own with room for this many payload bytes (512 bytes in all), so
// that a message costs one allocation and no copy. Only the part of a
// larger one beyond the block goes to the handle's room, to be copied.
constexpr size_t kInlinePayload = 512 - sizeof(Received);
constexpr size_t kInlineBytes = sizeof(WireHeader) + kInlinePayload;  // of the datagram

// A thread that drops a small message keeps its block for a next message
// it receives, so that a consumer's loop, or a fan-out taking its replies,
// costs no allocation per message. A thread keeps up to kSpareBlocks, each
// linked through its first bytes; they are freed when the thread ends.
constexpr int kSpareBlocks = 64;

struct Spares {
    Received *first = nullptr;
    int count = 0;
    bool watched = false;  // the thread's end frees them
};
thread_local Spares t_spares;
pthread_once_t g_spares_once = PTHREAD_ONCE_INIT;
pthread_key_t g_spares_key;
bool g_have_spares_key = false;

Received *&next_spare(Received *r) { return *reinterpret_cast<Received **>(r); }

void free_spares(void *of_thread) {
    Spares *spares = static_cast<Spares *>(of_thread);
    while (Received *r = spares->first) {
        spares->first = next_spare(r);
        free(r);
    }
    spares->count = 0;
}

void make_spares_key() { g_have_spares_key = pthread_key_create(&g_spares_key, free_spares) == 0; }

Received *new_block() {
    Spares &spares = t_spares;
    if (Received *r = spares.first) {
        spares.first = next_spare(r);
        --spares.count;
        return r;
    }
    return static_cast<Received *>(malloc(sizeof(Received) + kInlinePayload));
}

// Frees a message's block, or keeps it among the thread's spares.
void release(Received *r) {
    Spares &spares = t_spares;
    if (r && !r->grown && spares.count < kSpareBlocks) {
        if (!spares.watched) {
            pthread_once(&g_spares_once, make_spares_key);
            spares.watched = g_have_spares_key && pthread_setspecific(g_spares_key, &spares) == 0;
        }
        if (spares.watched) {
            next_spare(r) = spares.first;
            spares.first = r;
            ++spares.count;
            return;
        }
    }
    free(r);
}

// Takes one datagram off the handle's socket into a message of its own;
// room holds what does not fit in the message's first block (for the
// largest, kDatagramRoom bytes). Needs only the handle's fixed fields, so
// it may run without the table lock while the handle counts it among its
// receivers. 0 with *out set, null for a datagram that was not a message or
// came from another user; else an errno value (EAGAIN: nothing came in
// time).
int read_datagram(const Handle *h, int flags, unsigned char *room, Received **out) {
    *out = nullptr;
    Received *r = new_block();
    if (r) r->grown = 0;
    // Without a block the datagram is still taken off, and dropped.
    iovec iov[2] = {{r ? static_cast<void *>(&r->hdr) : room, r ? kInlineBytes : kDatagramRoom},
                    {room, kDatagramRoom - kInlineBytes}};
    sockaddr_un from;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = iov;
    m.msg_iovlen = r ? 2 : 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(h->fd.get(), &m, flags);
    if (got < 0) {
        const int err = errno;
        release(r);
        return err;
    }
    const size_t n = static_cast<size_t>(got);
    uid_t user;
    if (!r || (m.msg_flags & MSG_TRUNC) || n < sizeof(WireHeader) || !sender_user(&m, &user) || user != h->user ||
        r->hdr.magic != zel_sim::kWireMagic || r->hdr.payload_len != n - sizeof(WireHeader)) {
        release(r);  // not a message of this desk: dropped
        return 0;
    }
    if (n > kInlineBytes) {
        auto *whole = static_cast<Received *>(realloc(r, offsetof(Received, hdr) + n));
        if (!whole) {
            release(r);
            return 0;
        }
        r = whole;
        r->grown = 1;
        memcpy(reinterpret_cast<unsigned char *>(&r->hdr) + kInlineBytes, room, n - kInlineBytes);
    }
    r->hdr.name[sizeof r->hdr.name - 1] = '\0';
    // An unbound sender cannot be answered.
    if (!zel_sim::address_of(h->desk, from, m.msg_namelen, &r->src)) r->src = zel_addr{0, 0};
    *out = r;
    return 0;
}

// Room to read into, for a reader that holds the table lock: the handle's
// own while no receive waits on it, else one of the reader's.
class ReadRoom {
public:
    explicit ReadRoom(Handle *h) {
        if (h->receivers == 0) {
            if (h->datagram.empty()) h->datagram.resize(kDatagramRoom);
            room_ = h->datagram.data();
        } else {
            own_.resize(kDatagramRoom);
            room_ = own_.data();
        }
    }
    unsigned char *get() { return room_; }

private:
    unsigned char *room_ = nullptr;
    std::vector<unsigned char> own_;
};

// Waits at most wait_ms (> 0) for one datagram, without the table lock.
// The first receiver of a handle waits in the receive itself, under the
// socket's time limit; one that comes while it waits polls with its own.
int wait_for_datagram(Handle *h, TableLock &table, int wait_ms, Received **out) {
    *out = nullptr;
    const bool first = h->receivers == 0;
    // A socket limit within the wait is kept: it never lets the receive wait
    // too long, and a receive that has waited a little does not set a new
    // one for what is left. One far shorter than the wait is raised.
    if (first && (h->socket_wait_ms == 0 || h->socket_wait_ms > wait_ms || h->socket_wait_ms < wait_ms / 2)) {
        const timeval limit = {wait_ms / 1000, (wait_ms % 1000) * 1000};
        if (setsockopt(h->fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return errno;
        h->socket_wait_ms = wait_ms;
    }
    ReadRoom room(h);
    ++h->receivers;
    table.unlock();
    int err;
    if (first) {
        err = read_datagram(h, 0, room.get(), out);
    } else {
        pollfd p = {h->fd.get(), POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        err = ready < 0 ? errno : ready == 0 ? EAGAIN : read_datagram(h, MSG_DONTWAIT, room.get(), out);
    }
    table.lock();
    --h->receivers;
    if (!h->closing) return err;
    release(*out);
    *out = nullptr;
    pthread_cond_broadcast(&g_receiver_left);
    return EBADF;
}

Received *take_queued(Handle *h, uint32_t token) {
    for (auto it = h->queue.begin(); it != h->queue.end(); ++it) {
        if (token == 0 || it->first == token) {
            Received *r = it->second;
            h->queue.erase(it);
            return r;
        }
    }
    return nullptr;
}

void keep_for_later(Handle *h, Received *r) {
    if (h->queue.size() < kMaxQueued) {
        h->queue.emplace_back(r->hdr.reply_to, r);
        return;
    }
    if (!h->warned_full) {
        fprintf(stderr, "zel-sim: %08x-%u: %zu messages waiting, dropping more\n", h->addr.node, h->addr.sap,
                h->queue.size());
        h->warned_full = true;
    }
    release(r);
}

// wait_ms < 0: the handle's own wait.
int32_t receive(int32_t handle, zel_msg *msg, uint32_t token, int wait_ms) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    if (!msg) return fail(EINVAL, h);
    if (wait_ms < 0) wait_ms = h->recv_wait_ms;

    Received *r = take_queued(h, token);
    // The clock is read only by a receive that waits: most find their
    // message kept, or take the first that comes.
    const long long started = r ? 0 : now_ms();
    int left = wait_ms;
    while (!r) {
        Received *incoming;
        // Once the wait is over, what has come already is still taken.
        const int err = left > 0 ? wait_for_datagram(h, table, left, &incoming)
                                 : read_datagram(h, MSG_DONTWAIT, ReadRoom(h).get(), &incoming);
        if (err == EBADF) return fail(EBADF);  // unbound meanwhile: the handle is gone
        if (err == 0) {
            if (incoming && matches(incoming, token)) r = incoming;
            else if (incoming) keep_for_later(h, incoming);
        } else if (err == EAGAIN && left <= 0) {
            return fail(wait_ms == 0 ? ENOMSG : ETIME, h);
        } else if (err != EAGAIN && err != EINTR) {
            return fail(err, h);
        }
        if (!r && left > 0) left = static_cast<int>(wait_ms - (now_ms() - started));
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
    for (uint32_t sap : saps)
        if (!h->prober.alive(zel_sim::socket_name(h->desk, zel_addr{h->addr.node, sap}))) return false;
    return true;
}

// Whether the handle's last listing still holds: the list unchanged since
// it was read (one fstat), its consumers seen alive within kProbeEveryMs
// or alive now.
bool still_holds(Handle *h, KnownConsumers &known) {
    zel_sim::ListStamp stamp;
    if (!known.listing.stamped || !zel_sim::list_stamp(h->desk, known.opcode, known.list_dir, &stamp) ||
        !(stamp == known.listing.stamp))
        return false;
    const long long now = now_ms();
    if (known.probed_at_ms >= 0 && now - known.probed_at_ms < kProbeEveryMs) return true;
    if (!all_alive(h, known.listing.saps)) return false;
    known.probed_at_ms = now;
    return true;
}

// The live consumers of opcode on the handle's node. While the list stays
// as the handle last read it, the listing is taken as it is: no lock, no
// scan. A consumer found dead sends the lookup through the scan, which
// removes its entry. Null when the directory's lock cannot be taken.
const std::vector<uint32_t> *lookup_consumers(Handle *h, uint32_t opcode) {
    KnownConsumers *known = known_consumers(h, opcode);
    if (known && still_holds(h, *known)) return &known->listing.saps;
    zel_sim::DirLock lock(h->desk);
    if (!lock.held()) return nullptr;
    if (!known) {
        h->known.emplace_back();
        known = &h->known.back();
        known->opcode = opcode;
    }
    // The scan probes every entry.
    known->probed_at_ms = now_ms();
    known->listing = zel_sim::live_consumers(h->desk, opcode, h->addr.node, h->prober, &known->list_dir);
    // A handle that asks about many opcodes keeps only the first lists'
    // directories open; the others are looked at by their paths.
    size_t held = 0;
    for (const KnownConsumers &k : h->known) held += k.list_dir ? 1 : 0;
    if (held > kMaxHeldLists) known->list_dir.close();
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
    return receive(handle, msg, token, -1);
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
    release(static_cast<Received *>(msg->priv));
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
    const zel_sim::DirLock lock(h->desk);
    if (!lock.held() || !zel_sim::add_consumer(h->desk, opcode, h->addr)) return fail(errno ? errno : EIO, h);
    return 0;
}

int32_t zel_sim_unregister_consumer(int32_t handle, uint32_t opcode) {
    TableLock table;
    Handle *h = find(handle);
    if (!h) return fail(EBADF);
    const zel_sim::DirLock lock(h->desk);
    if (!lock.held() || !zel_sim::remove_consumer(h->desk, opcode, h->addr)) return fail(errno ? errno : EIO, h);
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
    zel_sim::Desk desk;
    if (!zel_sim::open_desk(false, &desk)) return 0;
    zel_sim::Prober prober;
    return prober.alive(zel_sim::socket_name(desk, zel_addr{node, sap})) ? 1 : 0;
}

const char *zel_sim_dir(void) { return zel_sim::dir(); }

}  // extern "C"
