// The shared state of the stand-in service: the sockets of the bound
// addresses, and a directory with the consumer lists. Processes agree
// through a lock file in that directory; there is no daemon.
//
// A socket's name is abstract (nothing on disk, released when its last
// descriptor closes, so a process that dies leaves no address behind) and
// begins with its desk's scope, random and kept in the directory: desks of
// other users or of other test runs never share a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <vector>

#include "common/owner.h"
#include "platform/zel.h"

namespace zel_sim {

// $ZEL_SIM_DIR when set. Otherwise the user's own, settled at the first
// call of a process: "$XDG_RUNTIME_DIR/zel-sim" when that runtime directory
// is usable (the user's, a directory, writable), else the first of
// "/run/zel-sim", "<account's home>/.zel-sim" and "$HOME/.zel-sim" whose
// directory is this user's and writable by no one else; empty when none is.
const char *dir();

// The random bytes that set a desk's sockets' names apart from those of
// every other desk.
constexpr size_t kScopeBytes = 16;

// One desk: its directory, and the scope its sockets' names carry.
struct Desk {
    std::string path;
    unsigned char scope[kScopeBytes] = {};
};

// The desk of dir(). With create set, makes the directory (mode 0700) and
// its consumer lists when they are missing. A directory that another user
// owns is refused. On failure errno tells why, and standard error names the
// directory (once for each directory and reason).
bool open_desk(bool create, Desk *out);

// The socket name of a messaging address on the desk.
struct SocketName {
    sockaddr_un addr;
    socklen_t len;
};
SocketName socket_name(const Desk &desk, const zel_addr &addr);

// The messaging address of a socket name of the desk; false for a name of
// anything else (an unbound socket, another desk).
bool address_of(const Desk &desk, const sockaddr_un &name, socklen_t len, zel_addr *out);

// Holds the desk's lock for its lifetime, so that checking an address and
// binding or removing it happen as one step across processes.
class DirLock {
public:
    explicit DirLock(const Desk &desk);
    bool held() const { return static_cast<bool>(fd_); }

private:
    lcutil::OwnedFd fd_;
};

// Tells whether a process still receives at an address, one connect each,
// through one socket kept for it.
class Prober {
public:
    Prober();
    // False only when the address has no socket; true when it cannot tell.
    bool alive(const SocketName &name);

private:
    lcutil::OwnedFd fd_;
};

// Consumer lists: one empty file "<dir>/consumers/<opcode>/<node>-<sap>"
// per consumer. Call with the lock held.
bool add_consumer(const Desk &desk, uint32_t opcode, const zel_addr &addr);
bool remove_consumer(const Desk &desk, uint32_t opcode, const zel_addr &addr);

// Removes every consumer entry of the address, as left behind by a process
// that died while it held the address. Call with the lock held.
void forget_consumer_entries(const Desk &desk, const zel_addr &addr);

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

// The stamp of the opcode's list now: from the list's directory when it is
// held open (one fstat), else by its path. False when it cannot be told.
bool list_stamp(const Desk &desk, uint32_t opcode, const lcutil::OwnedFd &list_dir, ListStamp *out);

struct Listing {
    std::vector<uint32_t> saps;
    // Set when a later change of the list is sure to change its stamp; not
    // when the list changed within the file system's clock tick of the read.
    bool stamped = false;
    ListStamp stamp;
};

// The SAPs of the live consumers of opcode on node, in ascending order,
// with the stamp of the list they were read from. Entries of dead processes
// are removed on the way. list_dir is opened on the list's directory when
// it is not yet and the list exists. Call with the lock held.
Listing live_consumers(const Desk &desk, uint32_t opcode, uint32_t node, Prober &prober, lcutil::OwnedFd *list_dir);

}  // namespace zel_sim
