// The shared state of the stand-in service lives in one directory: a socket
// per bound address and the consumer lists. Processes agree through a lock
// file in that directory; there is no daemon.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <vector>

#include "platform/zel.h"

namespace zel_sim {

// $ZEL_SIM_DIR, else "/tmp/zel-sim".
const char *dir();

// Creates the directory (mode 0700) and its consumer lists when missing.
bool ensure_dir();

// The socket address of a messaging address: "<dir>/<node in hex>-<sap>".
// False when the path does not fit a socket address.
bool socket_address(const zel_addr &addr, sockaddr_un *out);

// Parses the base name of a socket path back into an address.
bool address_of_socket(const char *path, zel_addr *out);

// Holds the directory's lock for its lifetime, so that checking an address
// and binding or removing it happen as one step across processes.
class DirLock {
public:
    DirLock();
    ~DirLock();
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class Liveness { kAlive, kStale, kAbsent };

// Whether a process still receives at the socket. A socket file whose owner
// died refuses connections: that is a stale one.
Liveness probe(const sockaddr_un &addr);

// Probes one address after another through one socket, connected to each in
// turn: one system call per probe instead of three.
class Prober {
public:
    Prober();
    ~Prober();
    Prober(const Prober &) = delete;
    Prober &operator=(const Prober &) = delete;
    Liveness probe(const sockaddr_un &addr);
    bool usable() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Removes every consumer entry of the address, as left behind by a process
// that died while it held the address. Call with the lock held.
void forget_consumer_entries(const zel_addr &addr);

// Consumer lists: one empty file "<dir>/consumers/<opcode>/<node>-<sap>" per
// consumer. Call with the lock held.
bool add_consumer(uint32_t opcode, const zel_addr &addr);
bool remove_consumer(uint32_t opcode, const zel_addr &addr);

// One state of an opcode's consumer list: adding or removing an entry
// gives the list another stamp.
struct ListStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};
bool operator==(const ListStamp &a, const ListStamp &b);

// The stamp of the opcode's list now; false when it cannot be told.
bool list_stamp(uint32_t opcode, ListStamp *out);

struct Listing {
    std::vector<uint32_t> saps;
    // Set when a later change of the list is sure to change its stamp; not
    // when the list changed within the file system's clock tick of the read.
    bool stamped = false;
    ListStamp stamp;
};

// The SAPs of the live consumers of opcode on node, in ascending order,
// with the stamp of the list they were read from. Entries of dead processes
// are removed on the way. Call with the lock held.
Listing live_consumers(uint32_t opcode, uint32_t node);

}  // namespace zel_sim
