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
    Prober prober;
    return prober.probe(addr);
}

Prober::Prober() : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

Prober::~Prober() {
    if (fd_ >= 0) close(fd_);
}

Liveness Prober::probe(const sockaddr_un &addr) {
    if (fd_ < 0) return Liveness::kAlive;  // cannot tell: never take it away
    const int rc = connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int err = errno;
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

bool operator==(const ListStamp &a, const ListStamp &b) {
    const auto same_time = [](const timespec &x, const timespec &y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}

bool list_stamp(uint32_t opcode, ListStamp *out) {
    char sub[32];
    snprintf(sub, sizeof sub, "/%u", opcode);
    struct stat st;
    *out = ListStamp{};
    if (stat((consumers_dir() + sub).c_str(), &st) != 0) return errno == ENOENT;
    out->exists = true;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->size = st.st_size;
    out->mtime = st.st_mtim;
    out->ctime = st.st_ctim;
    return true;
}

Listing live_consumers(uint32_t opcode, uint32_t node) {
    Listing listing;
    // A change within the clock tick of an earlier one may keep the time
    // stamps of the list, so the stamp tells changes apart only once the
    // clock has moved past them. The clock is read before the scan: any
    // change after that, the removals below included, leaves the listing
    // unstamped.
    timespec scan_start;
    const bool have_clock = clock_gettime(CLOCK_REALTIME_COARSE, &scan_start) == 0;
    char sub[32];
    snprintf(sub, sizeof sub, "/%u", opcode);
    DIR *d = opendir((consumers_dir() + sub).c_str());
    if (d) {
        Prober prober;
        while (const dirent *e = readdir(d)) {
            zel_addr addr;
            if (e->d_name[0] == '.' || !parse_address(e->d_name, &addr)) continue;
            sockaddr_un sa;
            if (!socket_address(addr, &sa)) continue;
            const Liveness state = prober.probe(sa);
            if (state != Liveness::kAlive) {
                // Its process is gone without unbinding.
                if (state == Liveness::kStale) unlink(sa.sun_path);
                unlink(consumer_entry(opcode, addr).c_str());
                continue;
            }
            if (addr.node == node) listing.saps.push_back(addr.sap);
        }
        closedir(d);
        std::sort(listing.saps.begin(), listing.saps.end());
    }
    if (!have_clock || !list_stamp(opcode, &listing.stamp)) return listing;
    const auto before_scan = [&scan_start](const timespec &t) {
        return t.tv_sec < scan_start.tv_sec || (t.tv_sec == scan_start.tv_sec && t.tv_nsec < scan_start.tv_nsec);
    };
    listing.stamped =
        !listing.stamp.exists || (before_scan(listing.stamp.mtime) && before_scan(listing.stamp.ctime));
    return listing;
}

}  // namespace zel_sim
