// Failure texts and results of the transfer scripts' exit statuses, and the
// kernel's encoding of a device number: pure tables, run outside the card
// sandbox. This is the one place that pairs a status with its text; the
// download tests check that a download reports what these give.
#include <cstdint>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "common/device_number.h"
#include "download/download_internal.h"

namespace {

using namespace lcutil::download;
using lcutil::encode_dev_number;
using lcutil::kernel_dev_number;

struct StatusRow {
    int status;
    const char *text;
    int result;
};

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
        {25, "ncftpget: Directory change failed", 5},
        {26, "ncftpget: Directory change failed, timed out", 6},
        {27, "ncftpget: Malformed URL", 7},
        {28, "ncftpget: Usage error", 8},
        {29, "ncftpget: Error in login configuration file", 9},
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

TEST(DownloadErrors, EveryFailingStatusHasAText) {
    for (int status = -300; status <= 300; ++status) {
        if (status == 0) continue;
        SCOPED_TRACE(status);
        ASSERT_NE(dnld_err_str(status), nullptr);
        EXPECT_NE(dnld_result_code(status), 0);
    }
}

struct DevRow {
    uint32_t major_number, minor_number, encoded;
};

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

// A device number of the C library, st_dev, taken apart as its major() and
// minor() would: every bit of both numbers, including majors and minors
// wider than the kernel's encoding carries.
TEST(DeviceNumber, FromTheCLibrarysNumber) {
    const uint32_t majors[] = {0, 1, 0xFFu, 0x100u, 0xFFFu, 0x1000u, 0x12345u, 0xFFFFFFFFu};
    const uint32_t minors[] = {0, 1, 0x80u, 0xFFu, 0x100u, 0xFFF00u, 0x100000u, 0xFFFFFFFFu};
    for (uint32_t major_number : majors) {
        for (uint32_t minor_number : minors) {
            const dev_t dev = makedev(major_number, minor_number);
            SCOPED_TRACE(testing::Message() << std::hex << major_number << ":" << minor_number);
            ASSERT_EQ(major(dev), major_number);
            ASSERT_EQ(minor(dev), minor_number);
            EXPECT_EQ(kernel_dev_number(dev), encode_dev_number(major_number, minor_number));
        }
    }
}

}  // namespace
