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

// Every failure text, in one table: the script's own (statuses 1 to 4, and
// 5 for 5 to 19), the FTP client's (exit codes 1 to 11, and 12 for 12 and
// up), then two of the library's own. Status 20 says the client failed but
// its exit code is 0, which ncftpget uses for success; a negative status
// means the script never ended on its own (a signal, or no child or shell
// could be started).
constexpr auto kFailures = text_table(
    "Downaload from sup failed",
    "Not enough space in ramdisk",
    "Not enough space in flash",
    "Flash Write Failed",
    "Unknown Error",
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
    "ncftpget: Failed without an exit code",
    "Download script ended abnormally or could not be started");
constexpr int kFirstClientText = kScriptUnknown;
constexpr int kClientNoCodeText = kFirstClientText + kClientUnknown;
constexpr int kAbnormalEndText = kClientNoCodeText + 1;
static_assert(kFailures.kCount == kAbnormalEndText + 1);

int failure_index(int status) {
    if (status < 0) return kAbnormalEndText;
    if (status < kClientBase) return (status < kScriptUnknown ? status : kScriptUnknown) - 1;
    const int code = status - kClientBase;
    if (code == 0) return kClientNoCodeText;
    return kFirstClientText + (code < kClientUnknown ? code : kClientUnknown) - 1;
}

}  // namespace

const char *dnld_err_str(int status) {
    if (status == 0) return nullptr;  // success has no failure text
    return kFailures[failure_index(status)];
}

int dnld_result_code(int status) {
    // Status 20 stays 20: its client code 0 would read as success.
    if (status > kClientBase) return status - kClientBase;
    return status;
}

}  // namespace lcutil::download
