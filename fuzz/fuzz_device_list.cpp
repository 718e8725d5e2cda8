// The driver-list scan of make_device_node over any "/proc/devices" text.
// Runs in the card sandbox only: the fuzzed text is bound over the sandbox's
// own "/proc/devices", and the nodes are made in the sandbox's "/dev".
// Whatever the text, the call touches only the nodes of the driver it was
// asked for, leaves the major untouched when it made none, and gives each
// node the major it reports.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fuzz_input.h"
#include "lcutil/util.h"

namespace {

constexpr char kList[] = "/tmp/fuzz-proc-devices";
int list_fd = -1;
bool can_make_nodes = false;

std::string node_path(const std::string &name, uint32_t count, uint32_t m) {
    return count <= 1 ? "/dev/" + name : "/dev/" + name + std::to_string(m);
}

void remove_nodes(const std::string &name) {
    unlink(("/dev/" + name).c_str());
    for (int m = 0; m < 4; ++m) unlink(("/dev/" + name + std::to_string(m)).c_str());
}

// A driver name of letters, digits and underscores; its prefix keeps the
// sandbox's own entries of "/dev" (null, tty, fd, ...) out of reach.
std::string driver_name(FuzzInput &in) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string name = "fz";
    const size_t length = name.size() + in.byte() % 8;
    while (name.size() < length) name.push_back(kChars[in.byte() % (sizeof kChars - 1)]);
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (getenv("CARD_SANDBOX") == nullptr) {
        fprintf(stderr, "fuzz_device_list: run me inside sim/sandbox/card-sandbox\n");
        exit(2);
    }
    list_fd = open(kList, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (list_fd < 0 || mount(kList, "/proc/devices", nullptr, MS_BIND, nullptr) != 0) {
        fprintf(stderr, "fuzz_device_list: cannot put %s over /proc/devices: %s\n", kList, strerror(errno));
        exit(2);
    }
    // A sandbox without root (a user namespace) may not make device nodes.
    can_make_nodes = mknod("/dev/fuzz-probe", S_IFCHR | 0600, makedev(1, 3)) == 0;
    unlink("/dev/fuzz-probe");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const std::string name = driver_name(in);
    const uint32_t count = in.byte() % 4;
    const std::string text = in.rest();

    // The bind mount follows the file, so it is rewritten in place.
    FUZZ_CHECK(ftruncate(list_fd, 0) == 0);
    FUZZ_CHECK(pwrite(list_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
    remove_nodes(name);

    const int untouched = INT_MIN + 7;
    int reported = untouched;
    const int rc = make_device_node(name.c_str(), &reported, S_IFCHR, count);
    FUZZ_CHECK(rc == 0 || rc == -1);

    const uint32_t nodes = count <= 1 ? 1 : count;
    if (reported == untouched) {
        FUZZ_CHECK(rc == 0);
        for (uint32_t m = 0; m < nodes; ++m) {
            struct stat st;
            FUZZ_CHECK(lstat(node_path(name, count, m).c_str(), &st) != 0);
        }
    } else {
        FUZZ_CHECK(text.find(name) != std::string::npos);
        // The last node's mknod is the result; with a major the kernel can
        // encode, it succeeds wherever nodes may be made.
        if (can_make_nodes && reported >= 0 && reported < 4096) {
            FUZZ_CHECK(rc == 0);
            for (uint32_t m = 0; m < nodes; ++m) {
                struct stat st;
                FUZZ_CHECK(lstat(node_path(name, count, m).c_str(), &st) == 0);
                FUZZ_CHECK(S_ISCHR(st.st_mode));
                FUZZ_CHECK((st.st_mode & 0666) == 0666);
                FUZZ_CHECK(major(st.st_rdev) == static_cast<unsigned>(reported));
                FUZZ_CHECK(minor(st.st_rdev) == m);
            }
        }
    }
    remove_nodes(name);
    return 0;
}
