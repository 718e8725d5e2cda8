// Failure texts and results for the exit status of a transfer script: 1 to
// 19 are the script's own failures, 20 and up a failure of ncftpget (the
// status less 20 is the client's exit code).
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

}  // namespace

constinit const char *const dnld_err_strings[6] = {
    nullptr,
    "Downaload from sup failed",
    "Not enough space in ramdisk",
    "Not enough space in flash",
    "Flash Write Failed",
    "Unknown Error",
};

constinit const char *const ncftpget_err_strings[13] = {
    nullptr,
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
    "ncftp: Unknown Error",
};

const char *dnld_err_str(int status) {
    if (status < 0) return kAbnormalEnd;
    if (status >= kClientBase) {
        const int code = status - kClientBase;
        if (code == 0) return kClientNoCode;
        return ncftpget_err_strings[code < kClientUnknown ? code : kClientUnknown];
    }
    return dnld_err_strings[status < kScriptUnknown ? status : kScriptUnknown];
}

int dnld_result_code(int status) {
    // Status 20 stays 20: its client code 0 would read as success.
    if (status > kClientBase) return status - kClientBase;
    return status;
}

}  // namespace lcutil::download
