// Line-card image download inside the card sandbox: the argument recorder
// stands at "/lc/ulon/bin/image_dnld_script", the fake relay takes the
// events, a fake answers the net-boot query, the stand-in boot-control
// device is preloaded.
#include <cerrno>
#include <string>
#include <vector>

#include "lcutil/download.h"
#include "platform/cardinfo.h"
#include "script_fixture.h"

namespace {

using Strings = std::vector<std::string>;

constexpr const char *kScript = "/lc/ulon/bin/image_dnld_script";
const std::string kStarted =
    "<<%IMAGE_DNLD-2-IMG_DNLD_STARTED>>  Module image download process. Please wait until completion...";
const std::string kFailed = "<<%IMAGE_DNLD-2-IMG_DNLD_FAILED>>  Module image download process. ";
const std::string kComplete = "<<%IMAGE_DNLD-2-IMG_DNLD_COMPLETE>>  Module image download process. Download successful.";

// The net-boot query's answer, and how many events had gone out when it came.
int net_boot_result = 0;
int net_boot_flag = 0;
int net_boot_queries = 0;
// SetUp does not clear this one. Each query overwrites it, so read it once net_boot_queries shows
// that a query took place.
size_t events_before_query = 0;

}  // namespace

// Stands outside the unnamed namespace and has C linkage so that the library's call can link to
// it; the variables above steer its answer.
extern "C" int card_is_net_boot_mode(int *is_net_boot) {
    ++net_boot_queries;
    events_before_query = fake_relay::events.size();
    // On failure the output argument is left unwritten, so a caller has to look at the result
    // before using the flag.
    if (net_boot_result != 0) return net_boot_result;
    *is_net_boot = net_boot_flag;
    return 0;
}

namespace {

class ImageDnld : public ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        // Installed anew for each test, because one test below overwrites this path with a script
        // of its own.
        install_recorder(kScript);
        net_boot_result = 0;
        net_boot_flag = 0;
        net_boot_queries = 0;
    }
};

TEST_F(ImageDnld, NetBootWordFollowsTheCard) {
    struct Row {
        int flag;
        // The word depends on zero or nonzero, not on the exact value: 7 gives "yes" just as 1
        // does.
        const char *word;
    } rows[] = {{1, "yes"}, {0, "no"}, {7, "yes"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.flag);
        fake_relay::reset();
        unlink(kArgvRecord);
        // Each row must produce its own sync entry; one left by the row before would satisfy the
        // search at the end of the loop.
        unlink(kDeviceLog);
        net_boot_flag = row.flag;
        StreamCapture out;
        EXPECT_EQ(image_dnld("S", "F", "U", "P"), 0);
        EXPECT_EQ(out.finish(), "image_dnld: server=\"S\",file=\"F\",user=\"U\",pass=\"********\"\n"
                                "image_dnld: Download successful.\n");
        EXPECT_EQ(recorded_argv(), (Strings{kScript, "S", "F", "U", "P", row.word}));
        EXPECT_EQ(event_texts(), (Strings{kStarted, kComplete}));
        EXPECT_NE(device_log().find("ioctl request=0x40046301"), std::string::npos);
    }
}

// Standard output into a file is fully buffered: the library's line must
// reach the file before the script writes there itself.
TEST_F(ImageDnld, ItsLineComesBeforeTheScriptsOutput) {
    // Replaces the recorder with a script that just prints, so this run leaves no argument record
    // to check.
    FILE *f = fopen(kScript, "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\necho \"the script's line\"\n", f);
    fclose(f);
    ASSERT_EQ(chmod(kScript, 0755), 0);
    StreamCapture out;
    // Set by hand so that the test does not depend on the mode standard output already had. It has
    // to come before image_dnld prints its first line.
    ASSERT_EQ(setvbuf(stdout, nullptr, _IOFBF, BUFSIZ), 0);
    EXPECT_EQ(image_dnld("S", "F", "U", "P"), 0);
    EXPECT_EQ(out.finish(), "image_dnld: server=\"S\",file=\"F\",user=\"U\",pass=\"********\"\n"
                            "the script's line\n"
                            "image_dnld: Download successful.\n");
}

TEST_F(ImageDnld, StartedGoesOutBeforeTheQueryAndTheScript) {
    std::vector<bool> script_had_run;
    fake_relay::on_event = [&](const fake_relay::Event &) { script_had_run.push_back(script_ran()); };
    EXPECT_EQ(image_dnld("S", "F", "U", "P"), 0);
    EXPECT_EQ(net_boot_queries, 1);
    // The fake counted the events when it was asked, so 1 means that STARTED had been recorded
    // before the query.
    EXPECT_EQ(events_before_query, 1u);
    // False for STARTED and true for COMPLETE. The FTP downloads differ: they send STARTED after
    // the script has ended.
    EXPECT_EQ(script_had_run, (std::vector<bool>{false, true}));
    ASSERT_EQ(fake_relay::events.size(), 2u);
    for (const auto &e : fake_relay::events) {
        EXPECT_EQ(e.kind, 1);
        EXPECT_EQ(e.dest.node, 0xfe000001u);
        EXPECT_EQ(e.dest.sap, 52u);
        EXPECT_EQ(e.priority, 778);
        EXPECT_EQ(e.facility, "IMAGE_DNLD");
    }
    EXPECT_EQ(fake_relay::events[0].format, syslog_msg_IMG_DNLD_STARTED.format);
    EXPECT_EQ(fake_relay::events[1].format, syslog_msg_IMG_DNLD_COMPLETE.format);
    EXPECT_EQ(fake_relay::events[0].facility_ptr, fake_relay::events[1].facility_ptr);
}

TEST_F(ImageDnld, FailedNetBootQueryRunsNothing) {
    net_boot_result = 5;
    StreamCapture out;
    // The query's own error number comes back unchanged, without the 0x807B0000 base that sync
    // failures carry.
    EXPECT_EQ(image_dnld("S", "F", "U", "P"), 5);
    // Just the opening line is printed; this failure is told through the FAILED event alone.
    EXPECT_EQ(out.finish(), "image_dnld: server=\"S\",file=\"F\",user=\"U\",pass=\"********\"\n");
    EXPECT_EQ(event_texts(), (Strings{kStarted, kFailed + "error = 5, Getting net boot mode failed"}));
    EXPECT_FALSE(script_ran());
    EXPECT_EQ(device_log(), "");
}

TEST_F(ImageDnld, FailedJournalSyncIsReportedWithItsCode) {
    set_env("KBOOTCTRL_SIM_FAIL", "ioctl=EROFS");
    StreamCapture out;
    // The sync code is the base with the errno or-ed in. EROFS is 30 on Linux, so this is
    // 0x807B001E, or -2139422690 as a signed int.
    const int expected = static_cast<int>(0x807B0000u | EROFS);
    EXPECT_EQ(image_dnld("S", "F", "U", "P"), expected);
    EXPECT_NE(out.finish().find("image_dnld: Journal sync failed after download: rc: " + std::to_string(expected) +
                                "\n"),
              std::string::npos);
    EXPECT_EQ(event_texts(), (Strings{kStarted, kFailed + "Error in file journal syncing-> rc: " +
                                                    std::to_string(expected)}));
}

TEST_F(ImageDnld, HostileCanaryPasswordOnlyReachesTheScript) {
    const char *pass = "Canary-81c4 'x' \"y\" ;$(id) `id`\n";
    const char *user = "a b ' c";
    // One run that succeeds and one whose script fails, since the two take different reporting
    // paths.
    for (const char *exit_status : {"0", "21"}) {
        SCOPED_TRACE(exit_status);
        // Left set when the test ends; the fixture's SetUp unsets it before the next one.
        set_env("RECORDER_EXIT", exit_status);
        fake_relay::reset();
        StreamCapture out(1), err(2);
        image_dnld("S", "F", user, pass);
        const std::string printed = out.finish() + err.finish();
        // The last word is "no" because SetUp put net_boot_flag back to 0.
        EXPECT_EQ(recorded_argv(), (Strings{kScript, "S", "F", user, pass, "no"}));
        // The search uses just the plain start of the password. Quoting would rewrite the later
        // part, turning each single quote into four characters, so a search for the whole value
        // could miss a leak.
        EXPECT_EQ(printed.find("Canary-81c4"), std::string::npos) << printed;
        EXPECT_NE(printed.find("pass=\"********\""), std::string::npos);
        for (const auto &e : fake_relay::events) EXPECT_EQ(e.formatted.find("Canary-81c4"), std::string::npos);
        EXPECT_EQ(device_log().find("Canary-81c4"), std::string::npos);
    }
}

}  // namespace
