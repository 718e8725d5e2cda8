#include "sim_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel_sim {

namespace {

pthread_once_t g_default_once = PTHREAD_ONCE_INIT;
char g_default_dir[PATH_MAX];

// The runtime directory of the user's login, when it can hold the desk.
bool usable_runtime_dir(const char *path) {
    struct stat st;
    return path && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           access(path, W_OK | X_OK) == 0;
}

// A directory of this user's that no one else may write in: no other user
// can make or rename a name in it.
bool only_ours(const char *path) {
    struct stat st;
    return path && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

// The home of this user's account (not $HOME, which a caller may point
// anywhere), into storage; nullptr when the account has none.
const char *account_home(std::string *storage) {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry, *found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return nullptr;
    *storage = found->pw_dir;
    return storage->c_str();
}

// A place that only this user can make, so that no other user can take it
// first: the login's runtime directory, else the first of /run (root's),
// the account's home and $HOME that is this user's alone. In a user
// namespace, root's /run may be the host's, and the home the one that
// counts. Empty when there is none (see open_desk).
void settle_default_dir() {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (usable_runtime_dir(runtime)) {
        const int n = snprintf(g_default_dir, sizeof g_default_dir, "%s/zel-sim", runtime);
        if (n > 0 && static_cast<size_t>(n) < sizeof g_default_dir) return;
    }
    std::string storage;
    const struct {
        const char *dir, *name;
    } places[] = {{"/run", "zel-sim"}, {account_home(&storage), ".zel-sim"}, {getenv("HOME"), ".zel-sim"}};
    for (const auto &place : places) {
        if (!only_ours(place.dir)) continue;
        const int n = snprintf(g_default_dir, sizeof g_default_dir, "%s/%s", place.dir, place.name);
        if (n > 0 && static_cast<size_t>(n) < sizeof g_default_dir) return;
    }
    g_default_dir[0] = '\0';
}

// What was last said about a directory, so that a program that keeps
// trying says it once.
pthread_mutex_t g_report_lock = PTHREAD_MUTEX_INITIALIZER;
char g_reported[PATH_MAX + 128];

// Says on standard error why the directory cannot be used; false, with
// errno set to err.
bool refuse(const std::string &path, int err, const char *why = nullptr) {
    char line[PATH_MAX + 128];
    snprintf(line, sizeof line, "zel-sim: cannot use directory %s: %s (ZEL_SIM_DIR chooses another)\n", path.c_str(),
             why ? why : strerror(err));
    pthread_mutex_lock(&g_report_lock);
    if (strcmp(g_reported, line) != 0) {
        memcpy(g_reported, line, sizeof line);
        fputs(line, stderr);
    }
    pthread_mutex_unlock(&g_report_lock);
    errno = err;
    return false;
}

std::string consumers_dir(const Desk &desk) { return desk.path + "/consumers"; }

std::string list_dir_path(const Desk &desk, uint32_t opcode) {
    char sub[32];
    snprintf(sub, sizeof sub, "/consumers/%u", opcode);
    return desk.path + sub;
}

std::string consumer_entry(const Desk &desk, uint32_t opcode, const zel_addr &addr) {
    char name[64];
    snprintf(name, sizeof name, "/%08x-%u", addr.node, addr.sap);
    return list_dir_path(desk, opcode) + name;
}

bool make_dir(const std::string &path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses "<node, 8 hex digits>-<sap, decimal>" exactly, as the consumer
// entries are named. Called for every entry of a scanned list, so without
// strtoul.
bool parse_address(const char *text, size_t len, zel_addr *out) {
    if (len < 10 || len > 19 || text[8] != '-') return false;
    uint32_t node = 0;
    for (size_t i = 0; i < 8; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) return false;
        node = node << 4 | static_cast<uint32_t>(digit);
    }
    uint64_t sap = 0;
    for (size_t i = 9; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        sap = sap * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (sap == 0 || sap > 0xFFFFFFFFu) return false;
    out->node = node;
    out->sap = static_cast<uint32_t>(sap);
    return true;
}

// The desk's own scope: random, made when the directory is first used and
// kept in "<dir>/.scope". Unlike the directory's inode, it never comes back
// for a directory made after this one was removed, while a process may
// still hold names of the old one.
constexpr size_t kScopeDigits = 2 * kScopeBytes;

bool read_scope(const std::string &file, unsigned char *scope) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char digits[kScopeDigits];
    const ssize_t n = read(fd, digits, kScopeDigits);
    close(fd);
    bool valid = n == static_cast<ssize_t>(kScopeDigits);
    for (size_t i = 0; valid && i < kScopeBytes; ++i) {
        const int high = hex_value(digits[2 * i]), low = hex_value(digits[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        scope[i] = static_cast<unsigned char>(high << 4 | low);
    }
    if (!valid) errno = EINVAL;  // not a scope of this service
    return valid;
}

// Writes a new scope whole under another name, then links it in place: a
// reader never sees half of one, and of two first users one wins.
bool make_scope(const Desk &desk, const std::string &file) {
    unsigned char bytes[kScopeBytes];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    char digits[kScopeDigits];
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof bytes; ++i) {
        digits[2 * i] = kHex[bytes[i] >> 4];
        digits[2 * i + 1] = kHex[bytes[i] & 0xf];
    }
    const std::string draft = desk.path + "/.scope." + std::to_string(getpid());
    const int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool written = write(fd, digits, sizeof digits) == static_cast<ssize_t>(sizeof digits);
    const int err = errno;
    close(fd);
    const bool linked = written && (link(draft.c_str(), file.c_str()) == 0 || errno == EEXIST);
    const int link_err = errno;
    unlink(draft.c_str());
    errno = written ? link_err : err;
    return linked;
}

// A socket's name: a zero byte (abstract), the tag, the desk's scope as 16
// bytes, then the node and the SAP, four bytes each, most significant
// first, so that a name is the same bytes whatever the CPU. Kept short and
// binary: the kernel hashes and compares the name at every send.
constexpr char kNameTag[] = {'z', 'e', 'l'};
constexpr size_t kNameTagLen = sizeof kNameTag;
constexpr socklen_t kSocketNameLen =
    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kNameTagLen + kScopeBytes + 8);

void put_be32(unsigned char *at, uint32_t v) {
    const uint32_t be = htonl(v);
    memcpy(at, &be, sizeof be);
}

uint32_t get_be32(const unsigned char *at) {
    uint32_t be;
    memcpy(&be, at, sizeof be);
    return ntohl(be);
}

}  // namespace

const char *dir() {
    const char *d = getenv("ZEL_SIM_DIR");
    if (d && *d) return d;
    pthread_once(&g_default_once, settle_default_dir);
    return g_default_dir;
}

bool open_desk(bool create, Desk *out) {
    const std::string path = dir();
    if (path.empty()) return refuse("(none)", ENOENT, "no runtime or home directory of this user's holds the default one");
    if (create && !make_dir(path)) return refuse(path, errno);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // Nothing made it yet: for a look that creates nothing, no failure.
        if (!create && err == ENOENT) {
            errno = err;
            return false;
        }
        return refuse(path, err);
    }
    if (!S_ISDIR(st.st_mode)) return refuse(path, ENOTDIR);
    if (st.st_uid != geteuid()) {
        char why[96];
        snprintf(why, sizeof why, "owned by uid %u, not by uid %u", static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(geteuid()));
        return refuse(path, EACCES, why);
    }
    out->path = path;
    if (create && !make_dir(consumers_dir(*out))) return refuse(path, errno);
    const std::string file = path + "/.scope";
    if (!read_scope(file, out->scope)) {
        const int err = errno;
        // Nobody has used the directory yet: nothing is bound in it.
        if (!create && err == ENOENT) {
            errno = err;
            return false;
        }
        if (err == EINVAL) return refuse(path, EINVAL, "its .scope is not 32 hexadecimal digits");
        if (err != ENOENT || !make_scope(*out, file) || !read_scope(file, out->scope)) return refuse(path, errno);
    }
    return true;
}

SocketName socket_name(const Desk &desk, const zel_addr &addr) {
    // Only the name and the byte after it are written: the kernel reads
    // the length given. The byte after is zero: an emulator that takes a
    // name followed by a zero byte for a path missing its terminator reads
    // one byte more, and must read the same byte at every bind and send.
    SocketName name;
    name.addr.sun_family = AF_UNIX;
    // An abstract name: a zero byte, then the name, not terminated.
    unsigned char *at = reinterpret_cast<unsigned char *>(name.addr.sun_path);
    *at++ = 0;
    memcpy(at, kNameTag, kNameTagLen);
    at += kNameTagLen;
    memcpy(at, desk.scope, kScopeBytes);
    at += kScopeBytes;
    put_be32(at, addr.node);
    put_be32(at + 4, addr.sap);
    at[8] = 0;
    name.len = kSocketNameLen;
    return name;
}

bool address_of(const Desk &desk, const sockaddr_un &name, socklen_t len, zel_addr *out) {
    const auto *at = reinterpret_cast<const unsigned char *>(name.sun_path);
    // The emulator's extra zero byte comes back with the name.
    if (len == kSocketNameLen + 1 && at[kSocketNameLen - offsetof(sockaddr_un, sun_path)] == 0) len = kSocketNameLen;
    if (len != kSocketNameLen || at[0] != 0 || memcmp(at + 1, kNameTag, kNameTagLen) != 0 ||
        memcmp(at + 1 + kNameTagLen, desk.scope, kScopeBytes) != 0)
        return false;
    at += 1 + kNameTagLen + kScopeBytes;
    const uint32_t sap = get_be32(at + 4);
    if (sap == 0) return false;
    out->node = get_be32(at);
    out->sap = sap;
    return true;
}

DirLock::DirLock(const Desk &desk) {
    fd_.reset(open((desk.path + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) {
        refuse(desk.path, errno);
        return;
    }
    while (flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            refuse(desk.path, errno);
            fd_.close();
            return;
        }
    }
}

Prober::Prober() : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

bool Prober::alive(const SocketName &name) {
    if (!fd_) return true;  // cannot tell: never take it away
    if (connect(fd_.get(), reinterpret_cast<const sockaddr *>(&name.addr), name.len) == 0) return true;
    // An abstract name that no socket holds refuses.
    return errno != ECONNREFUSED;
}

void forget_consumer_entries(const Desk &desk, const zel_addr &addr) {
    DIR *d = opendir(consumers_dir(desk).c_str());
    if (!d) return;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char *end = nullptr;
        const unsigned long opcode = strtoul(e->d_name, &end, 10);
        if (*end != '\0') continue;
        unlink(consumer_entry(desk, static_cast<uint32_t>(opcode), addr).c_str());
    }
    closedir(d);
}

bool add_consumer(const Desk &desk, uint32_t opcode, const zel_addr &addr) {
    if (!make_dir(list_dir_path(desk, opcode))) return refuse(desk.path, errno);
    const int fd = open(consumer_entry(desk, opcode, addr).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return refuse(desk.path, errno);
    close(fd);
    return true;
}

bool remove_consumer(const Desk &desk, uint32_t opcode, const zel_addr &addr) {
    if (unlink(consumer_entry(desk, opcode, addr).c_str()) == 0 || errno == ENOENT) return true;
    return refuse(desk.path, errno);
}

bool operator==(const ListStamp &a, const ListStamp &b) {
    const auto same_time = [](const timespec &x, const timespec &y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}

bool list_stamp(const Desk &desk, uint32_t opcode, const lcutil::OwnedFd &list_dir, ListStamp *out) {
    struct stat st;
    *out = ListStamp{};
    const int rc = list_dir ? fstat(list_dir.get(), &st) : stat(list_dir_path(desk, opcode).c_str(), &st);
    if (rc != 0) return errno == ENOENT;
    out->exists = true;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->size = st.st_size;
    out->mtime = st.st_mtim;
    out->ctime = st.st_ctim;
    return true;
}

Listing live_consumers(const Desk &desk, uint32_t opcode, uint32_t node, Prober &prober, lcutil::OwnedFd *list_dir) {
    Listing listing;
    // A change within the clock tick of an earlier one may keep the time
    // stamps of the list, so the stamp tells changes apart only once the
    // clock has moved past them. The clock is read before the scan: any
    // change after that, the removals below included, leaves the listing
    // unstamped.
    timespec scan_start;
    const bool have_clock = clock_gettime(CLOCK_REALTIME_COARSE, &scan_start) == 0;
    if (!*list_dir) list_dir->reset(open(list_dir_path(desk, opcode).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The scan reads through a descriptor of its own: closedir closes it.
    DIR *d = *list_dir ? fdopendir(openat(list_dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) : nullptr;
    if (d) {
        while (const dirent *e = readdir(d)) {
            zel_addr addr;
            if (e->d_name[0] == '.' || !parse_address(e->d_name, strlen(e->d_name), &addr)) continue;
            if (!prober.alive(socket_name(desk, addr))) {
                // Its process is gone without unbinding.
                unlinkat(list_dir->get(), e->d_name, 0);
                continue;
            }
            if (addr.node == node) listing.saps.push_back(addr.sap);
        }
        closedir(d);
        std::sort(listing.saps.begin(), listing.saps.end());
    }
    if (!have_clock || !list_stamp(desk, opcode, *list_dir, &listing.stamp)) return listing;
    const auto before_scan = [&scan_start](const timespec &t) {
        return t.tv_sec < scan_start.tv_sec || (t.tv_sec == scan_start.tv_sec && t.tv_nsec < scan_start.tv_nsec);
    };
    listing.stamped =
        !listing.stamp.exists || (before_scan(listing.stamp.mtime) && before_scan(listing.stamp.ctime));
    return listing;
}

}  // namespace zel_sim
