// ftp-file, image-dnld: downloads through the card's transfer scripts.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "cli.h"
#include "lcutil/lcutil.h"
#include "start_check.h"

namespace cli {

namespace {

// A macro and not a constant, so that the compiler can join it with the neighbouring literals in
// the command table. It ends in a single newline; the table adds the blank line after it.
#define PASSWORD_HELP                                                              \
    "The password is never taken from the command line: it is the first line of\n" \
    "the file named by --password-file FILE ('-': standard input), else the value\n" \
    "of the environment variable LCUTIL_PASSWORD, else the first line of standard\n" \
    "input (read without echo from a terminal). Console lines and events show\n"    \
    "eight asterisks in its place.\n"

// Starts with "Exit status:", the words print_help() looks for, so the common exit text is left
// out for these commands.
#define DOWNLOAD_EXIT                                                               \
    "Exit status: 0 when the library returns 0; 1 otherwise, with result=N on\n"    \
    "standard error: 1 to 19 the script's own failure, a positive N from a failure\n" \
    "of ncftpget (its exit code), -1 for a script that could not be run; a journal\n" \
    "sync that failed after the transfer gives 0x807b0000 plus its errno (shown\n"  \
    "with its text: 0x807b0002, no boot-control device); 2 for a usage error.\n"

constexpr uint32_t kSyncCodeMask = 0xFFFFF000u;
constexpr uint32_t kSyncCodeBase = 0x807B0000u;  // or-ed with the errno of the failed step
constexpr const char *kBootflash = "/mnt/bootflash";
constexpr const char *kBootControlDevice = "/dev/kbootctrl";
constexpr const char *kFtpScript = "/lc/ulon/bin/ftp_generic";
constexpr const char *kImageScript = "/lc/ulon/bin/image_dnld_script";

// A journal-sync code names the errno of the step that failed: the look-up
// of /mnt/bootflash, the open of the boot-control device or its request.
// ENOENT comes from one of the first two; which one is seen from here.
std::string sync_failure(uint32_t code) {
    // The errno comes from the code and not from the global errno, so the stat call below cannot
    // disturb it.
    const int err = static_cast<int>(code & ~kSyncCodeMask);
    struct stat st;
    std::string what;
    if (err == ENOENT && stat(kBootflash, &st) != 0) what = std::string("no ") + kBootflash + ": ";
    else if (err == ENOENT) what = std::string("no boot-control device ") + kBootControlDevice + ": ";
    // For an errno other than ENOENT the prefix stays empty and the system's text stands alone.
    return what + strerror(err);
}

// The library's result and texts stay what they are (a missing script reads
// as the transfer's own failure: "ncftp: Unknown Error.", result 107, or
// ENOENT taken for the script's status 2); the tool says as well when the
// transfer script itself cannot be run.
int download_result(Invocation &inv, int result, const char *script) {
    fflush(stdout);
    if (result == 0) return kOk;
    const uint32_t code = static_cast<uint32_t>(result);
    if ((code & kSyncCodeMask) == kSyncCodeBase) {
        return inv.fail("the transfer succeeded, but the journal sync of %s failed: %s (result=%d, 0x%08x)",
                        kBootflash, sync_failure(code).c_str(), result, code);
    }
    const StartProblem problem = start_problem(script);
    if (problem.err != 0) inv.note("cannot run the transfer script %s: %s", script, problem.reason.c_str());
    return inv.fail("the download failed (result=%d)", result);
}

int run_ftp_file(Invocation &inv) {
    const char *password_file = nullptr;
    bool short_timeout = false, saveoff = false, quiet = false;
    if (!inv.parse({{"password-file", &password_file},
                    {"short-timeout", nullptr, &short_timeout},
                    {"saveoff", nullptr, &saveoff},
                    {"quiet", nullptr, &quiet}}) ||
        !inv.operands(4, 4)) {
        return inv.exit_status();
    }
    std::string password;
    if (!inv.password(password_file, &password)) return inv.exit_status();
    auto *download = short_timeout ? ftp_file_with_timeout : ftp_file;
    fflush(stdout);
    const int result = download(inv.op(0), inv.op(1), inv.op(2), inv.op(3), password.c_str(), saveoff ? 1 : 0,
                                quiet ? 0 : 1);
    wipe(password);
    return download_result(inv, result, kFtpScript);
}

int run_image_dnld(Invocation &inv) {
    const char *password_file = nullptr;
    if (!inv.parse({{"password-file", &password_file}}) || !inv.operands(3, 3)) return inv.exit_status();
    std::string password;
    if (!inv.password(password_file, &password)) return inv.exit_status();
    fflush(stdout);
    const int result = image_dnld(inv.op(0), inv.op(1), inv.op(2), password.c_str());
    wipe(password);
    return download_result(inv, result, kImageScript);
}

}  // namespace

// The synopsis is also read by operand_names() for "missing ..." messages, so its operands must
// stand in the order in which the run function uses op(). The header declares the array without a
// size; the row of null pointers marks its end and must stay last.
const Command download_commands[] = {
    {nullptr, "ftp-file", "[OPTIONS] SERVER FILE LOCAL USER",
     "fetch FILE from SERVER into LOCAL",
     "Calls ftp_file: runs the transfer script \"/lc/ulon/bin/ftp_generic\" with\n"
     "SERVER, FILE, LOCAL, USER, the password, the save-off word and the timeout\n"
     "word 60, then syncs the journal of /mnt/bootflash.\n"
     "  --short-timeout     call ftp_file_with_timeout: the timeout word is 2\n"
     "  --saveoff           the save-off word is yes (default no)\n"
     "  --quiet             no console lines and no download events (verbose 0)\n"
     "  --password-file F   read the password from F\n"
     "The console lines are the library's: every download's, this one's too, begin\n"
     "\"image_dnld: \".\n\n" PASSWORD_HELP "\n" DOWNLOAD_EXIT,
     run_ftp_file},
    {nullptr, "image-dnld", "[--password-file F] SERVER FILE USER", "download the line card's image",
     "Calls image_dnld: asks whether the card boots over the network, runs\n"
     "\"/lc/ulon/bin/image_dnld_script\" SERVER FILE USER password yes|no directly (no\n"
     "shell), then syncs the journal of /mnt/bootflash. The library prints its\n"
     "console lines and emits the STARTED, FAILED or COMPLETE events.\n\n" PASSWORD_HELP "\n" DOWNLOAD_EXIT,
     run_image_dnld},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace cli
