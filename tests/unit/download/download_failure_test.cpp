// How each download reports a transfer script that fails, inside the card
// sandbox: one table keyed by the download function. The text and result of
// a status come from the status table (its own test pairs each status with
// its text); here the download must report exactly those, emit FAILED and
// skip the journal sync.
#include <string>
#include <vector>

#include "download/download_internal.h"
#include "lcutil/download.h"
#include "platform/cardinfo.h"
#include "script_fixture.h"

// The image download asks whether the card boots over the network.
extern "C" int card_is_net_boot_mode(int *is_net_boot) {
    *is_net_boot = 0;
    return 0;
}

namespace {

using lcutil::download::dnld_err_str;
using lcutil::download::dnld_result_code;

constexpr const char *kFileScript = "/lc/ulon/bin/ftp_generic";
constexpr const char *kImageScript = "/lc/ulon/bin/image_dnld_script";
const std::string kFailed = "<<%IMAGE_DNLD-2-IMG_DNLD_FAILED>>  Module image download process. ";

enum class Download { kFile, kImage };

// How the script fails: it exits with value, ends with the signal named by
// value, kills the shell that ran it, or is not installed at all.
enum class Failure { kExit, kSignal, kKillShell, kMissing };

struct FailRow {
    const char *what;
    Download download;
    Failure failure;
    const char *value;
    int status;  // the status the download sees
};

int run(Download d, int verbose) {
    if (d == Download::kFile) return ftp_file("s", "f", "l", "u", "p", 0, verbose);
    return image_dnld("s", "f", "u", "p");  // always verbose
}

class DownloadFailure : public ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        install_recorder(kFileScript);
        install_recorder(kImageScript);
    }

    static void arrange(const FailRow &row) {
        unsetenv("RECORDER_EXIT");
        unsetenv("RECORDER_SIGNAL");
        unsetenv("RECORDER_KILL_SHELL");
        install_recorder(row.download == Download::kFile ? kFileScript : kImageScript);
        switch (row.failure) {
        case Failure::kExit: set_env("RECORDER_EXIT", row.value); break;
        case Failure::kSignal: set_env("RECORDER_SIGNAL", row.value); break;
        case Failure::kKillShell: set_env("RECORDER_KILL_SHELL", "1"); break;
        case Failure::kMissing:
            ASSERT_EQ(unlink(row.download == Download::kFile ? kFileScript : kImageScript), 0);
            break;
        }
    }
};

TEST_F(DownloadFailure, FailingScriptReportsItsTextAndResultAndSkipsTheSync) {
    const FailRow rows[] = {
        {"client transfer failure", Download::kFile, Failure::kExit, "23", 23},
        {"no room in the ramdisk", Download::kFile, Failure::kExit, "2", 2},
        {"client login failure", Download::kFile, Failure::kExit, "21", 21},
        {"client without an exit code", Download::kFile, Failure::kExit, "20", 20},
        {"script's unknown failure", Download::kFile, Failure::kExit, "7", 7},
        // The shell outlives the killed script and exits with 128 + 9.
        {"script killed", Download::kFile, Failure::kSignal, "KILL", 137},
        {"shell killed", Download::kFile, Failure::kKillShell, nullptr, -1},
        {"script missing: the shell's 127", Download::kFile, Failure::kMissing, nullptr, 127},
        {"client timed out", Download::kImage, Failure::kExit, "24", 24},
        {"no room in the flash", Download::kImage, Failure::kExit, "3", 3},
        {"client without an exit code", Download::kImage, Failure::kExit, "20", 20},
        {"script killed", Download::kImage, Failure::kSignal, "KILL", -1},
        // The child's exit status is execve's errno, ENOENT.
        {"script missing: errno 2", Download::kImage, Failure::kMissing, nullptr, 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << (row.download == Download::kFile ? "ftp_file: " : "image_dnld: ")
                                        << row.what);
        arrange(row);
        const std::string text = dnld_err_str(row.status);
        const char *what = row.download == Download::kFile ? "file" : "linecard image";
        unlink(kDeviceLog);
        fake_relay::reset();
        StreamCapture out, err(2);  // a shell's own complaint goes to err
        EXPECT_EQ(run(row.download, 1), dnld_result_code(row.status));
        const std::string printed = out.finish();
        EXPECT_NE(printed.find("image_dnld: Download failed: ERROR: " + text + ".\n"), std::string::npos)
            << printed;
        EXPECT_EQ(printed.find("Download successful"), std::string::npos) << printed;
        const std::vector<std::string> events = event_texts();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(fake_relay::events[1].format, syslog_msg_IMG_DNLD_FAILED.format);
        EXPECT_EQ(events[1], kFailed + "ERROR: " + text + ". Please re-download the " + what + ".");
        EXPECT_EQ(device_log(), "");

        if (row.download == Download::kFile) {
            // Quiet, the result is the same and nothing shows.
            arrange(row);
            fake_relay::reset();
            StreamCapture quiet, quiet_err(2);
            EXPECT_EQ(run(row.download, 0), dnld_result_code(row.status));
            EXPECT_EQ(quiet.finish(), "");
            EXPECT_TRUE(fake_relay::events.empty());
        }
    }
}

}  // namespace
