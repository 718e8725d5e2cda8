// Desk stand-in of the card's messaging service: its C interface. Every
// handle is a datagram socket bound at an abstract name of its desk's
// scope (handles.cpp); a send is one datagram to the destination's name
// (transfer.cpp). There is no daemon: processes share only the directory of
// the consumer lists (sim_dir.h), which each handle looks at as little as
// it can (consumers.cpp).
#include <cerrno>
#include <cstring>
#include <vector>

#include "blocks.h"
#include "handles.h"

namespace {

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

}  // namespace

using namespace zel_sim;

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
    return unbind_handle(handle);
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
