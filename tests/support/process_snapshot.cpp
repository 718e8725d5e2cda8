/*
 * Reads the calling process's state from /proc/self and from waitpid, so that a test can take it
 * before and after a library call and compare. The descriptor map can be turned into text for
 * failure messages. Reaping changes what it reports: children collected once are gone from the
 * next call.
 */
#include "process_snapshot.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lcutil_test {

std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = atoi(entry->d_name);
        // The directory stream has a descriptor of its own, which would otherwise show up in each
        // snapshot.
        if (fd == own) continue;
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator; the zeroed buffer and the one byte held back supply it.
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) strcpy(target, "?");
        fds[fd] = target;
    }
    closedir(dir);
    return fds;
}

std::string describe(const std::map<int, std::string> &fds) {
    std::string out;
    for (const auto &[fd, target] : fds) out += std::to_string(fd) + " -> " + target + "\n";
    return out;
}

std::vector<pid_t> reap_children() {
    constexpr int kAnyKind = 0x40000000;  // __WALL
    std::vector<pid_t> reaped;
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, kAnyKind);
        if (pid < 0 && errno == EINTR) continue;
        // With no children left waitpid fails with ECHILD, which ends the loop.
        if (pid <= 0) break;
        reaped.push_back(pid);
    }
    return reaped;
}

size_t mapped_bytes() {
    size_t total = 0;
    // The e flag sets close-on-exec, so a program started meanwhile does not inherit the stream.
    FILE *maps = fopen("/proc/self/maps", "re");
    if (maps == nullptr) return 0;
    unsigned long lo = 0, hi = 0;
    char line[512];
    while (fgets(line, sizeof line, maps) != nullptr) {
        if (strstr(line, "[heap]") != nullptr) continue;
        // The end address is exclusive: 1000-3000 adds 0x2000 bytes.
        if (sscanf(line, "%lx-%lx", &lo, &hi) == 2) total += hi - lo;
    }
    fclose(maps);
    return total;
}

}  // namespace lcutil_test
