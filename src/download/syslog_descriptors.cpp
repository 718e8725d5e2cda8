// The exported descriptors of the download events and their facility.
#include "lcutil/download.h"

namespace {

constexpr char kCategory[] = "LC";

}  // namespace

extern "C" {

// Writable: the descriptor belongs to its users too. The header gives
// these objects their default visibility.
constinit syslog_fac_t syslog_fac_LOG_IMG_DNLD = {"image_dnld", 97 << 3, 2, 2};

// The mnemonic gives both the object's name and its text, but the copy inside each format is typed
// by hand and must be kept in step. Severity has to stay within 0 to 7, because syslog_msg_emit
// ORs it into the facility code, whose low three bits are clear: 776 | 2 is 778.
#define LCUTIL_SYSLOG_MSG(mnemonic, severity, format)                                           \
    constinit const syslog_msg_t syslog_msg_##mnemonic = {                           \
        #mnemonic, &syslog_fac_LOG_IMG_DNLD, format, kCategory, severity}

// The conversions must match the order in which syslog_msg_emit passes its arguments: upper-cased
// facility name, severity, event text. Under printf rules %% yields one percent sign, so this
// starts with "<<%IMAGE_DNLD-2-IMG_DNLD_STARTED>>".
LCUTIL_SYSLOG_MSG(IMG_DNLD_STARTED, 2,
                  "<<%%%s-%d-IMG_DNLD_STARTED>>  Module image download process. %s");
LCUTIL_SYSLOG_MSG(IMG_DNLD_COMPLETE, 2,
                  "<<%%%s-%d-IMG_DNLD_COMPLETE>>  Module image download process. %s");
LCUTIL_SYSLOG_MSG(IMG_DNLD_FAILED, 2,
                  "<<%%%s-%d-IMG_DNLD_FAILED>>  Module image download process. %s");
// Severity 5 gives priority 776 | 5 = 781; in syslog a lower number is more urgent, so the addon
// failure below uses 2.
LCUTIL_SYSLOG_MSG(ADDON_IMG_DNLD_STARTED, 5,
                  "<<%%%s-%d-ADDON_IMG_DNLD_STARTED>>  Addon module image download process started. %s");
LCUTIL_SYSLOG_MSG(ADDON_IMG_DNLD_COMPLETE, 5,
                  "<<%%%s-%d-ADDON_IMG_DNLD_COMPLETE>>  Addon module image download process completed. %s");
LCUTIL_SYSLOG_MSG(ADDON_IMG_DNLD_SUCCESSFUL, 5,
                  "<<%%%s-%d-ADDON_IMG_DNLD_SUCCESSFUL>>  Addon module image download and install process "
                  "successful. %s");
LCUTIL_SYSLOG_MSG(ADDON_IMG_DNLD_FAILED, 2,
                  "<<%%%s-%d-ADDON_IMG_DNLD_FAILED>>  Module image download process failed. %s");
LCUTIL_SYSLOG_MSG(IMG_DNLD_FILE_SYSTEM_CHECK_ERROR, 2,
                  "<<%%%s-%d-IMG_DNLD_FILE_SYSTEM_CHECK_ERROR>>  File System check failed: %s");
// Here the event text comes first and the format adds the period after it, so the text should not
// bring its own.
LCUTIL_SYSLOG_MSG(IMG_DNLD_FILE_SYSTEM_RECREATION, 4,
                  "<<%%%s-%d-IMG_DNLD_FILE_SYSTEM_RECREATION>>  %s. Partition was erased and successfully "
                  "recreated.");

#undef LCUTIL_SYSLOG_MSG

}  // extern "C"
