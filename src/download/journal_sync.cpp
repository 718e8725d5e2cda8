// Journal sync through the kernel's boot-control device: after a download
// the journal of the flash file system is committed, so a reset right after
// cannot lose the new file.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/owner.h"
#include "download/download_internal.h"

namespace lcutil::download {

namespace {

constexpr char kBootControlDevice[] = "/dev/kbootctrl";
constexpr unsigned long kSyncJournalRequest = 0x40046301ul;
constexpr uint32_t kSyncErrorBase = 0x807B0000u;

int sync_error(int err) {
    if (err == ENODEV) return 0;  // no driver for the device: nothing to sync
    return static_cast<int>(kSyncErrorBase | (static_cast<uint32_t>(err) & 0xFFFu));
}

}  // namespace

uint32_t encode_dev_number(uint32_t major_number, uint32_t minor_number) {
    return (minor_number & 0xFFu) | ((major_number & 0xFFFu) << 8) | ((minor_number & 0xFFF00u) << 12);
}

// The major and minor numbers as the C library lays them out
// (sys/sysmacros.h): its own major() and minor() are calls into it wherever
// the compiler optimises for size.
uint32_t kernel_dev_number(dev_t dev) {
    const auto major_number = static_cast<uint32_t>(((dev >> 8) & 0xFFFu) | ((dev >> 32) & ~0xFFFu));
    const auto minor_number = static_cast<uint32_t>((dev & 0xFFu) | ((dev >> 12) & ~0xFFu));
    return encode_dev_number(major_number, minor_number);
}

int sync_fs_journal(const char *path) {
    sync();
    if (path == nullptr) return 0;

    struct stat st;
    if (stat(path, &st) != 0) return sync_error(errno);

    // The device is closed on every way out, keeping the errno of the step
    // that failed before the close.
    const OwnedFd device(open(kBootControlDevice, O_RDONLY | O_CLOEXEC));
    if (!device) return sync_error(errno);

    const uint32_t dev = kernel_dev_number(st.st_dev);
    // The driver takes the number itself, not its address.
    if (ioctl(device.get(), kSyncJournalRequest, static_cast<unsigned long>(dev)) >= 0) return 0;
    return sync_error(errno);
}

}  // namespace lcutil::download
