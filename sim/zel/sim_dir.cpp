#include "sim_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel_sim {

namespace {

std::string consumers_dir() { return std::string(dir()) + "/consumers"; }

std::string consumer_entry(uint32_t opcode, const zel_addr &addr) {
    char name[64];
    snprintf(name, sizeof name, "/%u/%08x-%u", opcode, addr.node, addr.sap);
    return consumers_dir() + name;
}

bool make_dir(const std::string &path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// Parses "<hex node>-<decimal sap>" exactly.
bool parse_address(const char *text, zel_addr *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long node = strtoul(text, &end, 16);
    if (end == text || *end != '-' || errno != 0 || node > 0xFFFFFFFFul) return false;
    const char *sap_text = end + 1;
    const unsigned long sap = strtoul(sap_text, &end, 10);
    if (end == sap_text || *end != '\0' || errno != 0 || sap == 0 || sap > 0xFFFFFFFFul) return false;
    out->node = static_cast<uint32_t>(node);
    out->sap = static_cast<uint32_t>(sap);
    return true;
}

}  // namespace

const char *dir() {
    const char *d = getenv("ZEL_SIM_DIR");
    return d && *d ? d : "/tmp/zel-sim";
}

bool ensure_dir() { return make_dir(dir()) && make_dir(consumers_dir()); }

bool socket_address(const zel_addr &addr, sockaddr_un *out) {
    memset(out, 0, sizeof *out);
    out->sun_family = AF_UNIX;
    const int n = snprintf(out->sun_path, sizeof out->sun_path, "%s/%08x-%u", dir(), addr.node, addr.sap);
    return n > 0 && static_cast<size_t>(n) < sizeof out->sun_path;
}

bool address_of_socket(const char *path, zel_addr *out) {
    const char *slash = strrchr(path, '/');
    return parse_address(slash ? slash + 1 : path, out);
}

DirLock::DirLock() {
    if (!ensure_dir()) return;
    const std::string path = std::string(dir()) + "/.lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

DirLock::~DirLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
}

Liveness probe(const sockaddr_un &addr) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Liveness::kAlive;  // cannot tell: never take it away
    const int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    close(fd);
    if (rc == 0) return Liveness::kAlive;
    if (err == ENOENT) return Liveness::kAbsent;
    return err == ECONNREFUSED ? Liveness::kStale : Liveness::kAlive;
}

void forget_consumer_entries(const zel_addr &addr) {
    DIR *d = opendir(consumers_dir().c_str());
    if (!d) return;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char *end = nullptr;
        const unsigned long opcode = strtoul(e->d_name, &end, 10);
        if (*end != '\0') continue;
        unlink(consumer_entry(static_cast<uint32_t>(opcode), addr).c_str());
    }
    closedir(d);
}

bool add_consumer(uint32_t opcode, const zel_addr &addr) {
    char sub[32];
    snprintf(sub, sizeof sub, "/%u", opcode);
    if (!make_dir(consumers_dir() + sub)) return false;
    const int fd = open(consumer_entry(opcode, addr).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool remove_consumer(uint32_t opcode, const zel_addr &addr) {
    return unlink(consumer_entry(opcode, addr).c_str()) == 0 || errno == ENOENT;
}

std::vector<uint32_t> live_consumers(uint32_t opcode, uint32_t node) {
    std::vector<uint32_t> saps;
    char sub[32];
    snprintf(sub, sizeof sub, "/%u", opcode);
    DIR *d = opendir((consumers_dir() + sub).c_str());
    if (!d) return saps;
    while (const dirent *e = readdir(d)) {
        zel_addr addr;
        if (e->d_name[0] == '.' || !parse_address(e->d_name, &addr)) continue;
        sockaddr_un sa;
        if (!socket_address(addr, &sa)) continue;
        const Liveness state = probe(sa);
        if (state != Liveness::kAlive) {
            // Its process is gone without unbinding.
            if (state == Liveness::kStale) unlink(sa.sun_path);
            unlink(consumer_entry(opcode, addr).c_str());
            continue;
        }
        if (addr.node == node) saps.push_back(addr.sap);
    }
    closedir(d);
    std::sort(saps.begin(), saps.end());
    return saps;
}

}  // namespace zel_sim
