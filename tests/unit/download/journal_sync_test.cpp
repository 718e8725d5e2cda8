// The journal sync against the stand-in boot-control device (linked in
// front of the C library, see sim/kbootctrl), inside the card sandbox.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "test_kit.h"
#include "common/device_number.h"
#include "download/download_internal.h"
#include "test_env.h"

// Each flush of every file system, written into the device's record: it
// must come before the journal's sync, or the journal commits blocks that
// are not yet written. The record is opened by the system call itself, so
// the stand-in's open does not see it.
extern "C" void sync() {
    const char *log = getenv("KBOOTCTRL_SIM_LOG");
    if (log != nullptr) {
        const long fd = syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const long ignored = syscall(SYS_write, fd, "sync\n", 5);
            (void)ignored;
            syscall(SYS_close, fd);
        }
    }
    syscall(SYS_sync);
}

namespace {

using namespace lcutil::download;
using lcutil::encode_dev_number;

// Each case gets a fresh record of the device and its own failures.
class JournalSync : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(getenv("CARD_SANDBOX"), "1") << "runs inside the card sandbox";
        // The test's name is part of the file name, so cases running at the same time in separate
        // processes do not write into one record.
        log_ = "/tmp/kbootctrl-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        unlink(log_.c_str());
        set_env("KBOOTCTRL_SIM_LOG", log_);
        unsetenv("KBOOTCTRL_SIM_FAIL");
    }
    // The variable belongs to the process, so a failure left set would reach whatever test runs
    // next.
    void TearDown() override { unsetenv("KBOOTCTRL_SIM_FAIL"); }

    std::string device_log() const { return read_file(log_); }

    // The device number depends on how the sandbox is mounted, so it is worked out at run time
    // with the library's own encoding. The check inside is an EXPECT because a fatal ASSERT cannot
    // be used in a function that returns a value.
    static std::string bootflash_number() {
        struct stat st;
        EXPECT_EQ(stat("/mnt/bootflash", &st), 0);
        char hex[32];
        snprintf(hex, sizeof hex, "0x%x", encode_dev_number(major(st.st_dev), minor(st.st_dev)));
        return hex;
    }

    std::string log_;
};

// Read-only and close-on-exec, like every descriptor of the library: a
// program started meanwhile by another thread must not hold the device.
TEST_F(JournalSync, SyncsTheFileSystemOfThePath) {
    char open_line[64];
    snprintf(open_line, sizeof open_line, "open flags=0x%x -> ok\n", static_cast<unsigned>(O_RDONLY | O_CLOEXEC));
    errno = 0;
    EXPECT_EQ(sync_fs_journal(kBootflash), 0);
    EXPECT_EQ(device_log(), "sync\n" + std::string(open_line) +
                            "ioctl request=0x40046301 dev=" + bootflash_number() + " -> 0\n"
                            "close -> 0\n");
}

// The file systems are flushed all the same.
TEST_F(JournalSync, NullPathSyncsNoJournalAndKeepsErrno) {
    errno = 1234;
    EXPECT_EQ(sync_fs_journal(nullptr), 0);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(device_log(), "sync\n");
}

struct FailRow {
    const char *what;
    const char *path;
    // Comma-separated step=errno pairs, the errno given by name or as a number.
    const char *failures;
    // 0x807B0000 with the low 12 bits of the errno: EACCES (13) gives 0x807B000D, and 0x1005 is
    // cut to 5. ENODEV is the exception and counts as success, 0.
    int result;
    // The errno left for the caller, uncut: 0x1005 stays whole, and ENODEV remains visible
    // although the result is 0.
    int err;
    bool device_opened;
};

TEST_F(JournalSync, FailingStepsGiveTheirCodeAndKeepTheirErrno) {
    const FailRow rows[] = {
        {"missing path", "/mnt/bootflash/no/such/file", "", static_cast<int>(0x807B0002u), ENOENT, false},
        {"device missing", kBootflash, "open=ENOENT", static_cast<int>(0x807B0002u), ENOENT, false},
        {"device forbidden", kBootflash, "open=EACCES", static_cast<int>(0x807B000Du), EACCES, false},
        {"no driver at open", kBootflash, "open=ENODEV", 0, ENODEV, false},
        // The close fails too, with another errno: the ioctl's must stay.
        {"ioctl fails", kBootflash, "ioctl=EIO,close=EINTR", static_cast<int>(0x807B0005u), EIO, true},
        {"ioctl busy", kBootflash, "ioctl=EBUSY", static_cast<int>(0x807B0010u), EBUSY, true},
        {"no driver at ioctl", kBootflash, "ioctl=ENODEV,close=EBADF", 0, ENODEV, true},
        {"errno above 12 bits", kBootflash, "ioctl=0x1005", static_cast<int>(0x807B0005u), 0x1005, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        unlink(log_.c_str());
        set_env("KBOOTCTRL_SIM_FAIL", row.failures);
        errno = 0;
        const int result = sync_fs_journal(row.path);
        const int err = errno;
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(err, row.err);
        const std::string log = device_log();
        EXPECT_EQ(log.rfind("sync\n", 0), 0u) << "no flush first: " << log;
        EXPECT_EQ(log.find("ioctl") != std::string::npos, row.device_opened) << log;
        if (row.device_opened) {
            EXPECT_NE(log.find("close"), std::string::npos) << "device left open: " << log;
        }
    }
}

TEST_F(JournalSync, ErrorCodeIsNegativeAndPrintsAsTheCardDoes) {
    set_env("KBOOTCTRL_SIM_FAIL", "open=ENOENT");
    const int rc = sync_fs_journal(kBootflash);
    EXPECT_LT(rc, 0);
    char printed[32];
    snprintf(printed, sizeof printed, "%d", rc);
    // 0x807B0002 is 2155544578 unsigned; less 2^32 that is -2139422718, the number the download
    // messages show.
    EXPECT_STREQ(printed, "-2139422718");
}

}  // namespace
