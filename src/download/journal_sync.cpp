// Journal sync through the kernel's boot-control device: after a download
// the journal of the flash file system is committed, so a reset right after
// cannot lose the new file.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/device_number.h"
#include "common/owner.h"
#include "download/download_internal.h"

namespace lcutil::download {

namespace {

constexpr char kBootControlDevice[] = "/dev/kbootctrl";
constexpr unsigned long kSyncJournalRequest = 0x40046301ul;
constexpr uint32_t kSyncErrorBase = 0x807B0000u;
constexpr uint32_t kErrnoBits = 0xFFFu;  // what the code keeps of errno

// 0 once the driver synced the journal of the file system holding path, or
// -errno of the step that failed.
int sync_journal(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return -errno;
    const OwnedFd device(open(kBootControlDevice, O_RDONLY | O_CLOEXEC));
    if (!device) return -errno;
    // The driver takes the number itself, not its address.
    const unsigned long dev = kernel_dev_number(st.st_dev);
    return ioctl(device.get(), kSyncJournalRequest, dev) >= 0 ? 0 : -errno;
}

}  // namespace

int sync_fs_journal(const char *path) {
    sync();
    if (path == nullptr) return 0;
    const int synced = sync_journal(path);
    if (synced == 0) return 0;
    errno = -synced;
    if (errno == ENODEV) return 0;  // no driver for the device: nothing to sync
    return static_cast<int>(kSyncErrorBase | (static_cast<uint32_t>(errno) & kErrnoBits));
}

}  // namespace lcutil::download
