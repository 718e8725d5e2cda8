// Failure texts and results for the exit status of a transfer script: 1 to
// 19 are the script's own failures, 20 and up a failure of ncftpget (the
// status less 20 is the client's exit code).
#include "common/text_table.h"
#include "download/download_internal.h"

namespace lcutil::download {

namespace {

constexpr int kClientBase = 20;
constexpr int kScriptUnknown = 5;
constexpr int kClientUnknown = 12;

// Status 20 says the client failed but its exit code is 0, which ncftpget
// uses for success; a negative status means the script never ended on its
// own (a signal, or no child or shell could be started).
constexpr char kClientNoCode[] = "ncftpget: Failed without an exit code";
constexpr char kAbnormalEnd[] = "Download script ended abnormally or could not be started";

// The script's own failure texts (entry i: status i + 1, the last for 5 to
// 19) and the FTP client's (entry i: exit code i + 1, the last for 12 and up).
constexpr auto kScriptFailures = text_table(
    "Downaload from sup failed",
    "Not enough space in ramdisk",
    "Not enough space in flash",
    "Flash Write Failed",
    "Unknown Error");

constexpr auto kClientFailures = text_table(
    "ncftpget: Could not connect to sup, username or password or sup address is not ok",
    "ncftpget: Could not connect to sup, timed out",
    "ncftpget: Transfer failed",
    "ncftpget: Transfer failed, timed out",
    "ncftpget: Directory change failed",
    "ncftpget: Directory change failed, timed out",
    "ncftpget: Malformed URL",
    "ncftpget: Usage error",
    "ncftpget: Error in login configuration file",
    "ncftpget: Library initialization failed",
    "ncftpget: Session initialization failed",
    "ncftp: Unknown Error");
static_assert(kScriptFailures.kCount == kScriptUnknown && kClientFailures.kCount == kClientUnknown);

}  // namespace

const char *dnld_err_str(int status) {
    if (status < 0) return kAbnormalEnd;
    if (status >= kClientBase) {
        const int code = status - kClientBase;
        if (code == 0) return kClientNoCode;
        return kClientFailures[(code < kClientUnknown ? code : kClientUnknown) - 1];
    }
    if (status == 0) return nullptr;  // success has no failure text
    return kScriptFailures[(status < kScriptUnknown ? status : kScriptUnknown) - 1];
}

int dnld_result_code(int status) {
    // Status 20 stays 20: its client code 0 would read as success.
    if (status > kClientBase) return status - kClientBase;
    return status;
}

}  // namespace lcutil::download
