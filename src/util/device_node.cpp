// Device nodes for a driver, with the major number that the running kernel
// gave it in its driver list.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "common/device_number.h"
#include "common/errno_result.h"
#include "common/owner.h"
#include "lcutil/util.h"

namespace {

constexpr char kDriverList[] = "/proc/devices";
constexpr mode_t kEveryoneReadWrite = 0666;
// A minor number has 8 bits next to the major in the device number.
constexpr uint32_t kMaxNodes = 255;
// "/dev/", a name as long as a listed one (63 characters) and a minor.
constexpr size_t kNodePathSize = 256;

// A name that can only stand for one entry directly under /dev. The empty
// name matches the list's section headings, "." and ".." name /dev itself
// and the root, and a slash would place the node elsewhere.
bool is_node_name(const char *name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

// Makes one node anew: whatever stood at the path goes first, and the
// permissions are set after mknod so that the umask cannot narrow them. A
// node whose permissions could not be set is removed again: left with the
// narrowed mode it would refuse its users, and it counts as not made. 0 or
// -errno.
int make_node(const char *path, mode_t mode, int major, uint32_t minor) {
    unlink(path);
    if (mknod(path, mode, lcutil::node_device_number(static_cast<uint32_t>(major), minor)) != 0) return -errno;
    if (chmod(path, mode) == 0) return 0;
    const int err = errno;
    unlink(path);
    return -err;
}

// The nodes of one matching line; the result of the last mknod.
int make_nodes(const char *name, mode_t mode, int major, uint32_t count) {
    char path[kNodePathSize];
    if (count <= 1) {
        snprintf(path, sizeof path, "/dev/%s", name);
        return make_node(path, mode, major, 0);
    }
    int made = 0;
    for (uint32_t minor = 0; minor < count; ++minor) {
        snprintf(path, sizeof path, "/dev/%s%u", name, minor);
        made = make_node(path, mode, major, minor);
    }
    return made;
}

}  // namespace

extern "C" {

int make_device_node(const char *name, int *major, uint32_t mode, uint32_t count) {
    if (count > kMaxNodes || !is_node_name(name)) {
        errno = EINVAL;
        return -1;
    }
    const lcutil::OwnedStream list(fopen(kDriverList, "re"));
    if (list.get() == nullptr) {
        syslog(LOG_CRIT, "ERROR: couldn't open the /proc/devices files\n");
        return -1;
    }

    const mode_t node_mode = static_cast<mode_t>(mode) | kEveryoneReadWrite;
    int result = 0;
    char line[256];
    char listed[64];
    // Leading white space and blank lines are skipped; the newline stays
    // unread until the next line's scan. A last line without a newline
    // counts as well.
    while (fscanf(list.get(), " %255[^\n]", line) == 1) {
        int listed_major = 0;
        listed[0] = '\0';
        // Section headings carry no number and leave the name empty.
        sscanf(line, "%d%63s", &listed_major, listed);
        if (strcmp(listed, name) != 0) continue;
        *major = listed_major;
        result = make_nodes(name, node_mode, listed_major, count);
    }
    return lcutil::errno_result(result);
}

}  // extern "C"
