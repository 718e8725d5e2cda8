// The exported event descriptors and their facility, field by field, as
// the library's callers see them through the header.
#include <string>

#include <gtest/gtest.h>

#include "lcutil/download.h"

namespace {

TEST(DownloadDescriptors, FacilityIsImageDownload) {
    EXPECT_STREQ(syslog_fac_LOG_IMG_DNLD.name, "image_dnld");
    EXPECT_EQ(syslog_fac_LOG_IMG_DNLD.code, 776);
    EXPECT_EQ(syslog_fac_LOG_IMG_DNLD.attr1, 2);
    EXPECT_EQ(syslog_fac_LOG_IMG_DNLD.attr2, 2);
}

TEST(DownloadDescriptors, FacilityIsWritable) {
    // Callers may adjust the facility; the descriptors see the change.
    syslog_fac_LOG_IMG_DNLD.attr1 = 7;
    EXPECT_EQ(syslog_msg_IMG_DNLD_FAILED.fac->attr1, 7);
    syslog_fac_LOG_IMG_DNLD.attr1 = 2;
}

// The filled formats are checked where an event is emitted; here the
// fields around them.
struct Expected {
    const syslog_msg_t *msg;
    const char *name;
    int severity;
};

TEST(DownloadDescriptors, EveryMessageFieldByField) {
    const Expected table[] = {
        {&syslog_msg_IMG_DNLD_STARTED, "IMG_DNLD_STARTED", 2},
        {&syslog_msg_IMG_DNLD_COMPLETE, "IMG_DNLD_COMPLETE", 2},
        {&syslog_msg_IMG_DNLD_FAILED, "IMG_DNLD_FAILED", 2},
        {&syslog_msg_ADDON_IMG_DNLD_STARTED, "ADDON_IMG_DNLD_STARTED", 5},
        {&syslog_msg_ADDON_IMG_DNLD_COMPLETE, "ADDON_IMG_DNLD_COMPLETE", 5},
        {&syslog_msg_ADDON_IMG_DNLD_SUCCESSFUL, "ADDON_IMG_DNLD_SUCCESSFUL", 5},
        {&syslog_msg_ADDON_IMG_DNLD_FAILED, "ADDON_IMG_DNLD_FAILED", 2},
        {&syslog_msg_IMG_DNLD_FILE_SYSTEM_CHECK_ERROR, "IMG_DNLD_FILE_SYSTEM_CHECK_ERROR", 2},
        {&syslog_msg_IMG_DNLD_FILE_SYSTEM_RECREATION, "IMG_DNLD_FILE_SYSTEM_RECREATION", 4},
    };
    for (const auto &e : table) {
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(e.msg->name, e.name);
        EXPECT_EQ(e.msg->fac, &syslog_fac_LOG_IMG_DNLD);
        EXPECT_STREQ(e.msg->category, "LC");
        EXPECT_EQ(e.msg->severity, e.severity);
        // The mnemonic stands inside the format, after the severity.
        const std::string marker = std::string("-%d-") + e.name + ">>  ";
        EXPECT_NE(std::string(e.msg->format).find(marker), std::string::npos);
    }
}

}  // namespace
