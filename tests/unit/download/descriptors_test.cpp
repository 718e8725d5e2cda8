// The exported event descriptors and their facility, field by field, as
// the library's callers see them through the header.
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "lcutil/download.h"

namespace {

TEST(DownloadDescriptors, TypesKeepTheirFieldOrder) {
    EXPECT_LT(offsetof(syslog_fac_t, name), offsetof(syslog_fac_t, code));
    EXPECT_LT(offsetof(syslog_fac_t, code), offsetof(syslog_fac_t, attr1));
    EXPECT_EQ(offsetof(syslog_fac_t, attr2), offsetof(syslog_fac_t, attr1) + 1);
    EXPECT_EQ(sizeof(syslog_fac_LOG_IMG_DNLD.code), 4u);

    EXPECT_LT(offsetof(syslog_msg_t, name), offsetof(syslog_msg_t, fac));
    EXPECT_LT(offsetof(syslog_msg_t, fac), offsetof(syslog_msg_t, format));
    EXPECT_LT(offsetof(syslog_msg_t, format), offsetof(syslog_msg_t, category));
    EXPECT_LT(offsetof(syslog_msg_t, category), offsetof(syslog_msg_t, severity));
    EXPECT_EQ(sizeof(syslog_msg_IMG_DNLD_STARTED.severity), 1u);
}

TEST(DownloadDescriptors, FacilityIsImageDownload) {
    EXPECT_STREQ(syslog_fac_LOG_IMG_DNLD.name, "image_dnld");
    EXPECT_EQ(syslog_fac_LOG_IMG_DNLD.code, 776);
    EXPECT_EQ(syslog_fac_LOG_IMG_DNLD.code, 97 << 3);
    EXPECT_EQ(syslog_fac_LOG_IMG_DNLD.attr1, 2);
    EXPECT_EQ(syslog_fac_LOG_IMG_DNLD.attr2, 2);
}

TEST(DownloadDescriptors, FacilityIsWritable) {
    // Callers may adjust the facility; the descriptors see the change.
    syslog_fac_LOG_IMG_DNLD.attr1 = 7;
    EXPECT_EQ(syslog_msg_IMG_DNLD_FAILED.fac->attr1, 7);
    syslog_fac_LOG_IMG_DNLD.attr1 = 2;
}

struct Expected {
    const syslog_msg_t *msg;
    const char *name;
    int severity;
    const char *format;
};

TEST(DownloadDescriptors, EveryMessageFieldByField) {
    const Expected table[] = {
        {&syslog_msg_IMG_DNLD_STARTED, "IMG_DNLD_STARTED", 2,
         "<<%%%s-%d-IMG_DNLD_STARTED>>  Module image download process. %s"},
        {&syslog_msg_IMG_DNLD_COMPLETE, "IMG_DNLD_COMPLETE", 2,
         "<<%%%s-%d-IMG_DNLD_COMPLETE>>  Module image download process. %s"},
        {&syslog_msg_IMG_DNLD_FAILED, "IMG_DNLD_FAILED", 2,
         "<<%%%s-%d-IMG_DNLD_FAILED>>  Module image download process. %s"},
        {&syslog_msg_ADDON_IMG_DNLD_STARTED, "ADDON_IMG_DNLD_STARTED", 5,
         "<<%%%s-%d-ADDON_IMG_DNLD_STARTED>>  Addon module image download process started. %s"},
        {&syslog_msg_ADDON_IMG_DNLD_COMPLETE, "ADDON_IMG_DNLD_COMPLETE", 5,
         "<<%%%s-%d-ADDON_IMG_DNLD_COMPLETE>>  Addon module image download process completed. %s"},
        {&syslog_msg_ADDON_IMG_DNLD_SUCCESSFUL, "ADDON_IMG_DNLD_SUCCESSFUL", 5,
         "<<%%%s-%d-ADDON_IMG_DNLD_SUCCESSFUL>>  Addon module image download and install process successful. %s"},
        {&syslog_msg_ADDON_IMG_DNLD_FAILED, "ADDON_IMG_DNLD_FAILED", 2,
         "<<%%%s-%d-ADDON_IMG_DNLD_FAILED>>  Module image download process failed. %s"},
        {&syslog_msg_IMG_DNLD_FILE_SYSTEM_CHECK_ERROR, "IMG_DNLD_FILE_SYSTEM_CHECK_ERROR", 2,
         "<<%%%s-%d-IMG_DNLD_FILE_SYSTEM_CHECK_ERROR>>  File System check failed: %s"},
        {&syslog_msg_IMG_DNLD_FILE_SYSTEM_RECREATION, "IMG_DNLD_FILE_SYSTEM_RECREATION", 4,
         "<<%%%s-%d-IMG_DNLD_FILE_SYSTEM_RECREATION>>  %s. Partition was erased and successfully recreated."},
    };
    for (const auto &e : table) {
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(e.msg->name, e.name);
        EXPECT_EQ(e.msg->fac, &syslog_fac_LOG_IMG_DNLD);
        EXPECT_STREQ(e.msg->format, e.format);
        EXPECT_STREQ(e.msg->category, "LC");
        EXPECT_EQ(e.msg->severity, e.severity);
        // The mnemonic stands inside the format, after the severity.
        const std::string marker = std::string("-%d-") + e.name + ">>  ";
        EXPECT_NE(std::string(e.msg->format).find(marker), std::string::npos);
    }
}

}  // namespace
