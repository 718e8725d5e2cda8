// Failure texts and results of the scripts' exit statuses, the device-number
// encoding, and the journal sync against the stand-in boot-control device
// (preloaded, see sim/kbootctrl), inside the card sandbox.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "download/download_internal.h"
#include "test_env.h"

namespace {

using namespace lcutil::download;

struct StatusRow {
    int status;
    const char *text;
    int result;
};

// Statuses up to 20 are their own result, while those above 20 carry the client's exit code plus
// 20: 23 gives 3 and 127 gives 107. Results can therefore coincide, as for 3 and 23, and only the
// text tells the two failures apart.
TEST(DownloadErrors, StatusesToTextsAndResults) {
    const StatusRow rows[] = {
        {1, "Downaload from sup failed", 1},
        {2, "Not enough space in ramdisk", 2},
        {3, "Not enough space in flash", 3},
        {4, "Flash Write Failed", 4},
        {5, "Unknown Error", 5},
        {19, "Unknown Error", 19},
        // Client code 0 would read as success: the status is kept whole.
        {20, "ncftpget: Failed without an exit code", 20},
        {21, "ncftpget: Could not connect to sup, username or password or sup address is not ok", 1},
        {22, "ncftpget: Could not connect to sup, timed out", 2},
        {23, "ncftpget: Transfer failed", 3},
        {24, "ncftpget: Transfer failed, timed out", 4},
        {30, "ncftpget: Library initialization failed", 10},
        {31, "ncftpget: Session initialization failed", 11},
        {32, "ncftp: Unknown Error", 12},
        {127, "ncftp: Unknown Error", 107},
        {-1, "Download script ended abnormally or could not be started", -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.status);
        const char *text = dnld_err_str(row.status);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, row.text);
        EXPECT_EQ(dnld_result_code(row.status), row.result);
        EXPECT_NE(dnld_result_code(row.status), 0) << "a failing status must not read as success";
    }
}

// Sweeps well past the 0 to 255 a process can exit with, so a negative or oversized status must
// not run off the text tables or turn into a zero result. Zero is left out because it means
// success.
TEST(DownloadErrors, EveryFailingStatusHasAText) {
    for (int status = -300; status <= 300; ++status) {
        if (status == 0) continue;
        SCOPED_TRACE(status);
        ASSERT_NE(dnld_err_str(status), nullptr);
        EXPECT_NE(dnld_result_code(status), 0);
    }
}

TEST(DownloadErrors, TablesFollowTheClientsExitCodes) {
    EXPECT_EQ(dnld_err_strings[0], nullptr);
    EXPECT_EQ(ncftpget_err_strings[0], nullptr);
    EXPECT_STREQ(ncftpget_err_strings[5], "ncftpget: Directory change failed");
    EXPECT_STREQ(ncftpget_err_strings[6], "ncftpget: Directory change failed, timed out");
    EXPECT_STREQ(ncftpget_err_strings[7], "ncftpget: Malformed URL");
    EXPECT_STREQ(ncftpget_err_strings[8], "ncftpget: Usage error");
    EXPECT_STREQ(ncftpget_err_strings[9], "ncftpget: Error in login configuration file");
    // Compares pointers, not characters: dnld_err_str has to return the table's own entry, with
    // status 21 mapping to index 1 and status 32 to index 12.
    for (int code = 1; code <= 12; ++code) EXPECT_EQ(dnld_err_str(20 + code), ncftpget_err_strings[code]);
}

struct DevRow {
    uint32_t major_number, minor_number, encoded;
};

// The low 8 bits of the minor come first, then 12 bits of major, then the rest of the minor from
// bit 20 up. For 254:300 the minor is 0x12C, so 0x2C, 0xFE00 and 0x100000 add up to 0x10FE2C.
TEST(DeviceNumber, KernelEncoding) {
    const DevRow rows[] = {
        {31, 3, 0x1F03u},
        {179, 5, 0xB305u},
        {254, 300, 0x10FE2Cu},
        {0, 41, 0x29u},
        {4095, 0xFFFFFu, 0xFFFFFFFFu},
        {4096 + 8, 1, 0x801u},  // major bits above 11 are not carried
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.major_number << ":" << row.minor_number);
        EXPECT_EQ(encode_dev_number(row.major_number, row.minor_number), row.encoded);
    }
    // For a major below 4096 it is the low 32 bits of the C library's number.
    for (const auto &row : rows) {
        if (row.major_number >= 4096) continue;
        EXPECT_EQ(encode_dev_number(row.major_number, row.minor_number),
                  static_cast<uint32_t>(makedev(row.major_number, row.minor_number)));
    }
}

// Each case gets a fresh record of the device and its own failures.
class JournalSync : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no case touches /mnt/bootflash
        // outside the sandbox.
        ASSERT_STREQ(getenv("CARD_SANDBOX"), "1") << "runs inside the card sandbox";
        // The record is named after the running test, so cases do not share one; the unlink drops
        // what an earlier run of the same case left behind.
        log_ = "/tmp/kbootctrl-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        unlink(log_.c_str());
        set_env("KBOOTCTRL_SIM_LOG", log_);
        unsetenv("KBOOTCTRL_SIM_FAIL");
    }
    void TearDown() override { unsetenv("KBOOTCTRL_SIM_FAIL"); }

    std::string device_log() const { return read_file(log_); }

    // The number the ioctl is expected to carry: the device that holds the file system (st_dev),
    // in lower-case hex without padding, so 31:3 would read "0x1f03". It goes through
    // encode_dev_number, so the JournalSync cases rely on the encoding that the DeviceNumber test
    // checks.
    static std::string bootflash_number() {
        struct stat st;
        EXPECT_EQ(stat("/mnt/bootflash", &st), 0);
        char hex[32];
        snprintf(hex, sizeof hex, "0x%x", encode_dev_number(major(st.st_dev), minor(st.st_dev)));
        return hex;
    }

    std::string log_;
};

TEST_F(JournalSync, SyncsTheFileSystemOfThePath) {
    errno = 0;
    EXPECT_EQ(sync_fs_journal(kBootflash), 0);
    // The whole record is compared, so an extra open, a second ioctl or a missing close fails the
    // case as well.
    EXPECT_EQ(device_log(), "open flags=0x0 -> ok\n"
                            "ioctl request=0x40046301 dev=" + bootflash_number() + " -> 0\n"
                            "close -> 0\n");
}

TEST_F(JournalSync, NullPathSyncsNothingAndKeepsErrno) {
    // An arbitrary value that shows whether errno was written at all; the empty record below shows
    // that the device was not even opened.
    errno = 1234;
    EXPECT_EQ(sync_fs_journal(nullptr), 0);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(device_log(), "");
}

struct FailRow {
    const char *what;
    const char *path;
    const char *failures;
    int result;
    int err;
    bool device_opened;
};

// A failure returns 0x807B0000 with the low 12 bits of errno added: EACCES (13) gives 0x807B000D,
// and 0x1005 gives 0x807B0005 while errno itself keeps 0x1005. ENODEV is the exception and gives 0
// at either step, since a card without the driver has nothing to sync.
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
        // Each row needs an empty record, or the ioctl of an earlier row would be found in this
        // one.
        unlink(log_.c_str());
        set_env("KBOOTCTRL_SIM_FAIL", row.failures);
        errno = 0;
        const int result = sync_fs_journal(row.path);
        // Saved at once, because the checks and the reading of the record below may change errno.
        const int err = errno;
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(err, row.err);
        const std::string log = device_log();
        // The record names an ioctl even when that step fails, so its presence tells whether the
        // call got past opening the device.
        EXPECT_EQ(log.find("ioctl") != std::string::npos, row.device_opened) << log;
        if (row.device_opened) {
            EXPECT_NE(log.find("close"), std::string::npos) << "device left open: " << log;
        }
    }
}

// ENOENT is 2, so the code is 0x807B0002. Its top bit is set, and as a signed 32-bit int it is
// 2155544578 - 4294967296 = -2139422718.
TEST_F(JournalSync, ErrorCodeIsNegativeAndPrintsAsTheCardDoes) {
    set_env("KBOOTCTRL_SIM_FAIL", "open=ENOENT");
    const int rc = sync_fs_journal(kBootflash);
    EXPECT_LT(rc, 0);
    char printed[32];
    snprintf(printed, sizeof printed, "%d", rc);
    EXPECT_STREQ(printed, "-2139422718");
}

}  // namespace
