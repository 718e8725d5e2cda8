// ftp-file, image-dnld, copy-from-sup through lcutil against the desk FTP
// server in the card sandbox. The supervisor's password is a canary: it
// reaches the transfer scripts' argument lists and nothing else, whichever
// way the tool was given it.
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "test_kit.h"
#include "tool_runner.h"

namespace {

constexpr const char *kCanary = "Canary-tool-7e1f";
constexpr const char *kCardConfig = "/run/tool-card.conf";
constexpr const char *kRelayLog = "/tmp/tool-syslog.log";
constexpr const char *kScriptLog = "/tmp/tool-scripts.log";
constexpr const char *kImageScript = "/lc/ulon/bin/image_dnld_script";


// Shared by the whole suite: SetUpTestSuite starts it and TearDownTestSuite stops it. When the
// suite set-up returned early, up_ is still false and stop does nothing but return true.
DeskFtpServer ftp_server;

class DownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Outside the sandbox nothing under /run or /srv is written; SetUp then fails each case
        // with the reason.
        if (!getenv("CARD_SANDBOX")) return;
        write_file(kCardConfig, std::string("sup_ip_addr = 127.0.0.1\nsup_user = lcftp\nsup_password = ") + kCanary +
                                    "\nnet_boot = 0\nmodule_type = 1\n");
        setenv("CARD_SIM_CONFIG", kCardConfig, 1);
        setenv("SYSLOG_SIM_LOG", kRelayLog, 1);
        setenv("DNLD_SCRIPT_LOG", kScriptLog, 1);
        // The result is not looked at here: SetUp asks up() before each case, so a server that did
        // not start fails each of them with one clear message.
        ftp_server.start();
        mkdir("/srv/sup/images", 0755);
        write_file("/srv/sup/images/lc48x10g.img", std::string(200 * 1024, 'i'));
        write_file("/srv/sup/images/config.bin", "config of the card\n");
    }

    static void TearDownTestSuite() {
        ftp_server.stop();
    }

    void SetUp() override {
        ASSERT_STREQ(getenv("CARD_SANDBOX"), "1") << "runs inside the card sandbox";
        ASSERT_TRUE(ftp_server.up()) << "the desk FTP server did not start";
        // A line left by an earlier case must not satisfy or fail a log check of this one. unlink
        // may find no file, which read_file later gives as empty text.
        unlink(kRelayLog);
        unlink(kScriptLog);
    }

    // The tool's environment with the stand-in boot-control device in
    // front of the C library, as on the desk.
    static std::vector<std::string> on_the_desk(std::vector<std::string> env) {
        env.push_back("LD_PRELOAD=" KBOOTCTRL_PRELOAD);
        // An AddressSanitizer runtime stops the program at start when another library is loaded
        // ahead of it, as the preload is; this option turns that check off.
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return env;
    }

    ToolRun run(const std::vector<std::string> &args, const std::string &input = "",
                const std::vector<std::string> &env = {}) {
        return run_tool(args, input, on_the_desk(env));
    }

    void expect_no_canary(const ToolRun &r) {
        EXPECT_EQ(r.out.find(kCanary), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(kCanary), std::string::npos) << r.err;
        // A log that does not exist reads as empty and passes, so this shows that the password is
        // not in the log, not that anything was logged; tests that need an event look for it
        // separately.
        EXPECT_EQ(read_file(kRelayLog).find(kCanary), std::string::npos) << read_file(kRelayLog);
        EXPECT_EQ(read_file(kScriptLog).find(kCanary), std::string::npos) << read_file(kScriptLog);
    }
};

TEST_F(DownloadTest, ThePasswordComesFromStdinAFileOrTheEnvironment) {
    const std::string password_file = "/run/tool-password";
    write_file(password_file, std::string(kCanary) + "\nsecond line is not read\n");
    // Each row hands over the same password by another route. The "--password-file -" row also
    // sets LCUTIL_PASSWORD=wrong, so its success shows that the option wins over the variable; the
    // environment row leaves standard input empty. The row without a newline shows that end of
    // input ends the password as well as a line end does.
    struct Source {
        const char *name;
        std::vector<std::string> options;
        std::string input;
        std::vector<std::string> env;
    } sources[] = {
        {"stdin", {}, std::string(kCanary) + "\n", {}},
        {"stdin without newline", {}, kCanary, {}},
        {"--password-file", {"--password-file", password_file}, "", {}},
        {"--password-file -", {"--password-file", "-"}, std::string(kCanary) + "\n", {"LCUTIL_PASSWORD=wrong"}},
        {"environment", {}, "", {std::string("LCUTIL_PASSWORD=") + kCanary}},
    };
    for (const Source &s : sources) {
        SCOPED_TRACE(s.name);
        // The image of the row before would pass the content check even if this run wrote nothing.
        unlink("/mnt/bootflash/lc48x10g.img");
        std::vector<std::string> args = {"image-dnld"};
        args.insert(args.end(), s.options.begin(), s.options.end());
        args.insert(args.end(), {"127.0.0.1", "/images/lc48x10g.img", "lcftp"});
        const ToolRun r = run(args, s.input, s.env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Compared as a whole, so an extra console line fails too. The mask is eight asterisks
        // while kCanary has sixteen characters, so not even the length shows.
        EXPECT_EQ(r.out,
                  "image_dnld: server=\"127.0.0.1\",file=\"/images/lc48x10g.img\",user=\"lcftp\",pass=\"********\"\n"
                  "image_dnld: Download successful.\n");
        EXPECT_EQ(read_file("/mnt/bootflash/lc48x10g.img"), std::string(200 * 1024, 'i'));
        EXPECT_NE(read_file(kRelayLog).find("IMG_DNLD_COMPLETE"), std::string::npos);
        expect_no_canary(r);
    }
}

TEST_F(DownloadTest, TheScriptDoesNotInheritThePasswordVariable) {
    // write_file empties and refills the existing file, which keeps its mode, so both the
    // substitute and the restored script stay executable.
    const std::string saved = read_file(kImageScript);
    write_file(kImageScript, "#!/bin/sh\nenv > /tmp/tool-script-env\nexit 0\n");
    const ToolRun r = run({"image-dnld", "127.0.0.1", "/images/lc48x10g.img", "lcftp"}, "",
                          {std::string("LCUTIL_PASSWORD=") + kCanary});
    // Put back before the checks, because other cases download through the real script.
    write_file(kImageScript, saved);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string env = read_file("/tmp/tool-script-env");
    // Without this, an empty or absent dump would pass both checks below, as read_file gives an
    // empty text for a missing file.
    EXPECT_NE(env.find("PATH="), std::string::npos) << "the script ran with an environment";
    EXPECT_EQ(env.find("LCUTIL_PASSWORD"), std::string::npos) << env;
    EXPECT_EQ(env.find(kCanary), std::string::npos) << env;
}

TEST_F(DownloadTest, NoPasswordNoDownload) {
    const ToolRun empty = run({"image-dnld", "127.0.0.1", "/images/lc48x10g.img", "lcftp"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "") << "nothing was started";
    EXPECT_NE(empty.err.find("no password on standard input"), std::string::npos) << empty.err;

    const ToolRun missing = run({"ftp-file", "--password-file", "/no/such/file", "127.0.0.1", "/images/config.bin",
                                 "/tmp/config.bin", "lcftp"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("cannot open the password file /no/such/file"), std::string::npos) << missing.err;
}

TEST_F(DownloadTest, FailuresGiveTheLibrarysResult) {
    // The tool exits with 1 for both failures and puts the library's own number in its message:
    // the missing remote file gives result=3 and so "the download failed (result=3)" on standard
    // error. The console text is looked for on standard output.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string password;
        std::vector<std::string> env;
        std::string console;  // part of standard output
        std::string result;
    } cases[] = {
        {"wrong password", {"image-dnld", "127.0.0.1", "/images/lc48x10g.img", "lcftp"}, "not-the-password", {},
         "image_dnld: Download failed: ERROR: ncftpget: Could not connect to sup, username or password or sup "
         "address is not ok.\n",
         "result=1"},
        {"no such file", {"ftp-file", "127.0.0.1", "/images/none.bin", "/tmp/none.bin", "lcftp"}, kCanary, {},
         "image_dnld: Download failed: ERROR: ncftpget: Transfer failed.\n", "result=3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = run(c.args, c.password + "\n", c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.console), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("the download failed (" + c.result + ")"), std::string::npos) << r.err;
        expect_no_canary(r);
    }
}

// Without its transfer script the library's texts and results read as the
// transfer's own failure; the tool keeps them and names the missing script.
TEST_F(DownloadTest, AMissingTransferScriptIsNamed) {
    struct Case {
        const char *script;
        std::vector<std::string> args;
        std::string console;  // part of standard output, the library's
        std::string result;
    } cases[] = {
        {"/lc/ulon/bin/ftp_generic",
         {"ftp-file", "127.0.0.1", "/images/config.bin", "/tmp/config.bin", "lcftp"},
         "image_dnld: Download failed: ERROR: ncftp: Unknown Error.\n",
         "result=107"},
        {"/lc/ulon/bin/image_dnld_script",
         {"image-dnld", "127.0.0.1", "/images/lc48x10g.img", "lcftp"},
         "image_dnld: Download failed: ERROR: Not enough space in ramdisk.\n",
         "result=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        const std::string aside = std::string(c.script) + ".aside";
        // Renamed within its directory, so the script comes back with its content and mode intact;
        // ASSERT ends the test here if it could not be moved, since the run would then prove
        // nothing.
        ASSERT_EQ(rename(c.script, aside.c_str()), 0);
        const ToolRun r = run(c.args, std::string(kCanary) + "\n");
        // Restored before the run is judged, so a failed expectation cannot leave other cases
        // without the script.
        ASSERT_EQ(rename(aside.c_str(), c.script), 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.console), std::string::npos) << r.out;
        const std::string command = c.args[0];
        // Both lines are looked for as one text, so the cause must come directly before the
        // result. For ftp-file that is "cannot run the transfer script /lc/ulon/bin/ftp_generic:
        // No such file or directory", then "the download failed (result=107)".
        EXPECT_NE(r.err.find("lcutil " + command + ": cannot run the transfer script " + c.script +
                             ": No such file or directory\nlcutil " + command + ": the download failed (" +
                             c.result + ")\n"),
                  std::string::npos)
            << r.err;
        expect_no_canary(r);
    }
}

// A journal-sync code carries the errno of the step that failed; the tool
// names it, with or without the library's console lines.
TEST_F(DownloadTest, AFailedJournalSyncIsDecoded) {
    const std::vector<std::string> ftp = {"ftp-file", "127.0.0.1", "/images/config.bin", "/tmp/config.bin", "lcftp"};
    const std::vector<std::string> quiet = {"ftp-file",        "--quiet", "127.0.0.1", "/images/config.bin",
                                            "/tmp/config.bin", "lcftp"};
    const std::vector<std::string> image = {"image-dnld", "127.0.0.1", "/images/lc48x10g.img", "lcftp"};
    // The result is a negative int whose low digits in hexadecimal are the errno: -2139422718 is
    // 0x807b0002, ending in 2 for ENOENT, -2139422707 ends in 0xd, 13 for EACCES, and -2139422715
    // in 5 for EIO. A failed open with ENOENT gets an extra phrase naming the missing device; the
    // other rows have just the errno's text.
    struct Case {
        std::vector<std::string> args;
        const char *failure;  // KBOOTCTRL_SIM_FAIL
        int result;
        std::string err;      // the tool's line on standard error
    } cases[] = {
        {ftp, "open=ENOENT", -2139422718,
         "lcutil ftp-file: the transfer succeeded, but the journal sync of /mnt/bootflash failed: no boot-control "
         "device /dev/kbootctrl: No such file or directory (result=-2139422718, 0x807b0002)\n"},
        {quiet, "open=ENOENT", -2139422718,
         "lcutil ftp-file: the transfer succeeded, but the journal sync of /mnt/bootflash failed: no boot-control "
         "device /dev/kbootctrl: No such file or directory (result=-2139422718, 0x807b0002)\n"},
        {image, "open=EACCES", -2139422707,
         "lcutil image-dnld: the transfer succeeded, but the journal sync of /mnt/bootflash failed: Permission "
         "denied (result=-2139422707, 0x807b000d)\n"},
        {ftp, "ioctl=EIO", -2139422715,
         "lcutil ftp-file: the transfer succeeded, but the journal sync of /mnt/bootflash failed: Input/output "
         "error (result=-2139422715, 0x807b0005)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failure);
        const ToolRun r = run(c.args, std::string(kCanary) + "\n", {std::string("KBOOTCTRL_SIM_FAIL=") + c.failure});
        EXPECT_EQ(r.status, 1);
        // Under the card's emulator the host's loader adds its own lines
        // about the preload to the children's standard error.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Holds because quiet has its option at index 1, straight after the command; the other
        // lists have the server address there.
        const bool verbose = c.args[1] != "--quiet";
        const std::string console =
            "image_dnld: Journal sync failed after download: rc: " + std::to_string(c.result) + "\n";
        // Both sides are bool: the console line must be present without --quiet and absent with
        // it, while the line on standard error is required either way.
        EXPECT_EQ(r.out.find(console) != std::string::npos, verbose) << r.out;
        expect_no_canary(r);
    }
}

// The transfer script runs through system(), whose status a SIGCHLD
// ignored by the tool's caller would lose.
TEST_F(DownloadTest, AnInheritedIgnoredSigchldDoesNotFailTheDownload) {
    // Other cases download to the same path, and a file left by them would hide a failed transfer.
    unlink("/tmp/config.bin");
    const ToolRun r = run_tool_ignoring_sigchld(
        {"ftp-file", "--quiet", "127.0.0.1", "/images/config.bin", "/tmp/config.bin", "lcftp"},
        std::string(kCanary) + "\n", on_the_desk({}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("/tmp/config.bin"), "config of the card\n");
    expect_no_canary(r);
}

TEST_F(DownloadTest, FtpFileOptionsReachTheScript) {
    const ToolRun r = run({"ftp-file", "--quiet", "--saveoff", "--short-timeout", "127.0.0.1", "/images/config.bin",
                           "/tmp/config.bin", "lcftp"},
                          std::string(kCanary) + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "--quiet: no console lines";
    EXPECT_EQ(read_file(kRelayLog), "") << "--quiet: no events";
    EXPECT_EQ(read_file("/tmp/config.bin"), "config of the card\n");
    // --saveoff arrives as yes and --short-timeout as 2; the run further down, without either
    // option, gives no and 60. These log checks come before that second run because it uses the
    // same logs.
    EXPECT_NE(read_file(kScriptLog).find("saveoff=yes timeout=2 -> exit 0"), std::string::npos) << read_file(kScriptLog);

    const ToolRun loud = run({"ftp-file", "127.0.0.1", "/images/config.bin", "/tmp/config.bin", "lcftp"},
                             std::string(kCanary) + "\n");
    EXPECT_EQ(loud.status, 0) << loud.err;
    EXPECT_EQ(loud.out.rfind("image_dnld: server=\"127.0.0.1\",file=\"/images/config.bin\",local_file=\"/tmp/config.bin\","
                             "user=\"lcftp\",pass=\"********\",saveoff:0\n",
                             0),
              0u)
        << loud.out;
    EXPECT_NE(read_file(kScriptLog).find("saveoff=no timeout=60 -> exit 0"), std::string::npos);
    expect_no_canary(loud);
}

TEST_F(DownloadTest, CopyFromTheSupervisor) {
    mkdir("/tmp/from-sup", 0755);
    write_file("/tmp/from-sup/config.bin", "an older copy\n");
    // No server, user or password is given: the configuration written in SetUpTestSuite holds all
    // three.
    const ToolRun r = run({"copy-from-sup", "/images/config.bin", "/tmp/from-sup"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file("/tmp/from-sup/config.bin"), "config of the card\n");

    const ToolRun missing = run({"copy-from-sup", "/images/none.bin", "/tmp/from-sup"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("lc_copy_from_sup_to_lc(): Failed to copy file(s) '/images/none.bin' from SUP to "
                               "'/tmp/from-sup/' on LC."),
              std::string::npos)
        << missing.out;
    EXPECT_NE(missing.err.find("result=-1"), std::string::npos);
    expect_no_canary(missing);
}

}  // namespace
