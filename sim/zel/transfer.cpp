// One message out, one message in: a datagram to the destination's name,
// and a receive that keeps what it was not waiting for.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "blocks.h"
#include "handles.h"

namespace zel_sim {

namespace {

// Messages that arrive while a handle waits for another token are kept for
// later receives, up to this many.
constexpr size_t kMaxQueued = 1024;
// Room for the largest datagram; a larger one arrives cut short and is
// dropped.
constexpr size_t kDatagramRoom = sizeof(WireHeader) + zel_sim::kMaxPayload;
// Payloads up to this size are sent from a copy beside their header.
constexpr uint32_t kSmallSend = 512;

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace zel_sim
