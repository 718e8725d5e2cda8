// The stand-in's handles: what each one holds, the table of them under one
// lock, and what the stand-in's files ask of one another.
#pragma once

#include <cstdint>
#include <deque>
#include <pthread.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "sim_dir.h"
#include "wire.h"
#include "zel_sim.h"

namespace zel_sim {

constexpr int kDefaultRecvWaitMs = 1000;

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

// One lock guards the table of handles and every handle's fields. A
// receive waits without holding it; an unbind waits on g_receiver_left
// until the receives of its handle have left.
extern pthread_mutex_t g_lock;
extern pthread_cond_t g_receiver_left;

class TableLock {
public:
    TableLock() { lock(); }
    ~TableLock() { pthread_mutex_unlock(&g_lock); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    void lock() { pthread_mutex_lock(&g_lock); }
    void unlock() { pthread_mutex_unlock(&g_lock); }
};

// The handle of a number, null when none; call with the table lock held.
Handle *find(int32_t handle);
// Fails a call with err, which the handle, if any, keeps as its last error.
int32_t fail(int err, Handle *h = nullptr);
// The node that this process's handles bind at (ZEL_SIM_NODE).
uint32_t local_node();
long long now_ms();

// handles.cpp: a handle's life. A new handle at addr, or at the first free
// SAP of the node when fresh is set; its number or -1.
int32_t bind_handle(zel_addr addr, bool fresh, const char *name);
int32_t unbind_handle(int32_t handle);

// transfer.cpp: one message out, one in. A send of token 0 expects no
// reply; reply_to names the request that it answers. A receive of token 0
// takes any message; wait_ms < 0 is the handle's own wait.
int32_t send_datagram(Handle *h, const zel_addr &dest, uint32_t opcode, uint32_t token, uint32_t reply_to,
                      const void *payload, uint32_t len);
int32_t receive(int32_t handle, zel_msg *msg, uint32_t token, int wait_ms);

// consumers.cpp: the live consumers of an opcode, as the handle last found
// them or looked up anew; null when the lookup could not be made.
KnownConsumers *known_consumers(Handle *h, uint32_t opcode);
const std::vector<uint32_t> *lookup_consumers(Handle *h, uint32_t opcode);
void distrust_listings(Handle *h);

}  // namespace zel_sim
