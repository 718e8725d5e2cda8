// Journal sync through the kernel's boot-control device: after a download
// the journal of the flash file system is committed, so a reset right after
// cannot lose the new file.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "download/download_internal.h"

namespace lcutil::download {

namespace {

constexpr const char *kBootControlDevice = "/dev/kbootctrl";
constexpr unsigned long kSyncJournalRequest = 0x40046301ul;
constexpr uint32_t kSyncErrorBase = 0x807B0000u;

// Closes the device on every way out, keeping the errno of the step that
// failed before it.
class Device {
public:
    explicit Device(int fd) : fd_(fd) {}
    ~Device() {
        const int saved = errno;
        close(fd_);
        errno = saved;
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

int sync_error(int err) {
    if (err == ENODEV) return 0;  // no driver for the device: nothing to sync
    return static_cast<int>(kSyncErrorBase | (static_cast<uint32_t>(err) & 0xFFFu));
}

}  // namespace

uint32_t encode_dev_number(uint32_t major_number, uint32_t minor_number) {
    return (minor_number & 0xFFu) | ((major_number & 0xFFFu) << 8) | ((minor_number & 0xFFF00u) << 12);
}

int sync_fs_journal(const char *path) {
    sync();
    if (path == nullptr) return 0;

    struct stat st;
    if (stat(path, &st) != 0) return sync_error(errno);

    const int fd = open(kBootControlDevice, O_RDONLY);
    if (fd < 0) return sync_error(errno);
    const Device device(fd);

    const uint32_t dev = encode_dev_number(major(st.st_dev), minor(st.st_dev));
    // The driver takes the number itself, not its address.
    if (ioctl(device.fd(), kSyncJournalRequest, static_cast<unsigned long>(dev)) >= 0) return 0;
    return sync_error(errno);
}

}  // namespace lcutil::download
