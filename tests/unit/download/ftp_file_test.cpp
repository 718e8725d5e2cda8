// File download through the transfer script, inside the card sandbox: the
// argument recorder stands at "/lc/ulon/bin/ftp_generic", the fake relay
// takes the events, the stand-in boot-control device is preloaded.
#include <sys/syscall.h>

#include <cstring>
#include <string>
#include <vector>

#include "lcutil/download.h"
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Without Valgrind's header the macro still has to exist for NoShellGivesMinusOne to compile; 0
// means its Valgrind skip is not taken.
#define RUNNING_ON_VALGRIND 0
#endif
#include "script_fixture.h"
#include "clone_filter.h"
#include "own_process.h"
#include "sigchld_setups.h"

namespace {

using Strings = std::vector<std::string>;
using DownloadFn = int (*)(const char *, const char *, const char *, const char *, const char *, int, int);

constexpr const char *kScript = "/lc/ulon/bin/ftp_generic";
// The fixed front of each formatted event; the tests append the event's own text and compare the
// whole string.
const std::string kStarted = "<<%IMAGE_DNLD-2-IMG_DNLD_STARTED>>  Module image download process. ";
const std::string kFailed = "<<%IMAGE_DNLD-2-IMG_DNLD_FAILED>>  Module image download process. ";
const std::string kComplete = "<<%IMAGE_DNLD-2-IMG_DNLD_COMPLETE>>  Module image download process. ";

// The base set-up runs first, then the recorder takes the script's place, so each download leaves
// its argument list behind for the test to compare.
class FtpFile : public ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        install_recorder(kScript);
    }
};

// Both downloads share one signature, so a table can drive them through the same checks. They
// differ in the timeout, the script's last argument: "60" for one and "2" for the other.
struct Variant {
    const char *name;
    DownloadFn fn;
    const char *timeout;
};

const Variant kVariants[] = {
    {"ftp_file", ftp_file, "60"},
    {"ftp_file_with_timeout", ftp_file_with_timeout, "2"},
};

TEST_F(FtpFile, QuietRunPassesTheSevenArgumentsAndReportsNothing) {
    for (const auto &v : kVariants) {
        for (int saveoff : {1, 0}) {
            SCOPED_TRACE(testing::Message() << v.name << " saveoff " << saveoff);
            // Records of the previous round are removed first; otherwise a call that ran no script
            // or synced nothing would still find the old ones and pass.
            unlink(kArgvRecord);
            unlink(kDeviceLog);
            fake_relay::reset();
            StreamCapture out(1), err(2);
            EXPECT_EQ(v.fn("S", "F", "L", "U", "P", saveoff, 0), 0);
            EXPECT_EQ(out.finish(), "");
            EXPECT_EQ(err.finish(), "");
            EXPECT_TRUE(fake_relay::events.empty());
            EXPECT_EQ(recorded_argv(),
                      (Strings{kScript, "S", "F", "L", "U", "P", saveoff ? "yes" : "no", v.timeout}));
            // The journal is synced after the successful script.
            EXPECT_NE(device_log().find("ioctl request=0x40046301"), std::string::npos);
        }
    }
}

// The saveoff value 5 is printed as given but reaches the script line as "yes", since what counts
// there is whether it is zero. The password shows as eight asterisks in both the printed line and
// the STARTED event, without the quotes that the other values get in the event.
TEST_F(FtpFile, VerboseSuccessPrintsAndEmitsInOrder) {
    struct Row {
        DownloadFn fn;
        const char *first_line;
        const char *started;
    } rows[] = {
        {ftp_file,
         "image_dnld: server=\"srv\",file=\"/images/f\",local_file=\"/tmp/l\",user=\"u\",pass=\"********\",saveoff:5\n",
         "/lc/ulon/bin/ftp_generic 'srv' '/images/f' '/tmp/l' 'u' ******** yes 60"},
        {ftp_file_with_timeout,
         "image_dnld: server=\"srv\",file=\"/images/f\",local_file=\"/tmp/l\",user=\"u\",pass=\"********\","
         "timeout=\"2\",saveoff:5,\n",
         "/lc/ulon/bin/ftp_generic 'srv' '/images/f' '/tmp/l' 'u' ******** yes 2"},
    };
    for (const auto &row : rows) {
        fake_relay::reset();
        unlink(kArgvRecord);
        std::vector<bool> script_had_run;
        // The hook notes, at the moment of each event, whether the script has left its record. It
        // is set after reset(), which clears hooks, and the old record is unlinked before the
        // call, or the previous row's run would count as this one's.
        fake_relay::on_event = [&](const fake_relay::Event &) { script_had_run.push_back(script_ran()); };
        StreamCapture out;
        EXPECT_EQ(row.fn("srv", "/images/f", "/tmp/l", "u", "pw", 5, 1), 0);
        // STARTED goes out once the script has ended, right before COMPLETE.
        EXPECT_EQ(script_had_run, (std::vector<bool>{true, true}));
        EXPECT_EQ(out.finish(), std::string(row.first_line) + "image_dnld: Download successful.\n");
        EXPECT_EQ(event_texts(), (Strings{kStarted + row.started, kComplete + "Download successful."}));
        ASSERT_EQ(fake_relay::events.size(), 2u);
        for (const auto &e : fake_relay::events) {
            EXPECT_EQ(e.kind, 1);
            EXPECT_EQ(e.dest.node, 0xfe000001u);
            EXPECT_EQ(e.dest.sap, 52u);
            EXPECT_EQ(e.priority, 778);
            EXPECT_EQ(e.facility, "IMAGE_DNLD");
            EXPECT_EQ(e.severity, 2);
        }
        EXPECT_EQ(fake_relay::events[0].format, syslog_msg_IMG_DNLD_STARTED.format);
        EXPECT_EQ(fake_relay::events[1].format, syslog_msg_IMG_DNLD_COMPLETE.format);
        EXPECT_EQ(fake_relay::events[0].facility_ptr, fake_relay::events[1].facility_ptr);
    }
}

TEST_F(FtpFile, FailedJournalSyncIsReportedWithItsCode) {
    set_env("KBOOTCTRL_SIM_FAIL", "open=ENOENT");
    StreamCapture out;
    EXPECT_EQ(ftp_file_with_timeout("s", "f", "l", "u", "p", 1, 1), -2139422718);
    const std::string printed = out.finish();
    EXPECT_NE(printed.find("image_dnld: Journal sync failed after download: rc: -2139422718\n"), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("Download successful"), std::string::npos);
    ASSERT_EQ(fake_relay::events.size(), 2u);
    EXPECT_EQ(fake_relay::events[1].formatted, kFailed + "Error in file journal syncing-> rc: -2139422718");
}

TEST_F(FtpFile, HostileValuesReachTheScriptUnchangedAndRunNothingElse) {
    const char *server = "host; touch /tmp/pwned-semicolon";
    const char *file = "it's \"quoted\" $(touch /tmp/pwned-subst)";
    const char *local = "/tmp/l `touch /tmp/pwned-backtick`";
    const char *user = "a b\tc\nd '";
    const char *pass = "p'w\"d;$HOME `id` $(id)\n";
    StreamCapture out;
    EXPECT_EQ(ftp_file(server, file, local, user, pass, 1, 1), 0);
    const std::string printed = out.finish();
    EXPECT_EQ(recorded_argv(), (Strings{kScript, server, file, local, user, pass, "yes", "60"}));
    // Each of the first three values would create its own file if the shell ran it, so a file that
    // exists tells which kind of quoting broke. The password has no such probe: its $HOME and `id`
    // would be expanded by a shell, which the argument comparison above would show.
    for (const char *probe : {"/tmp/pwned-semicolon", "/tmp/pwned-subst", "/tmp/pwned-backtick"})
        EXPECT_NE(access(probe, F_OK), 0) << probe << " was created: a value ran as a command";
    // The shown line keeps the values quoted and masks the password.
    ASSERT_FALSE(fake_relay::events.empty());
    // Inside single quotes a quote is written as '\'' (close, escaped quote, reopen), so it's
    // becomes 'it'\''s. The user value ends in a quote and therefore ends in '\'' plus the closing
    // quote.
    EXPECT_EQ(fake_relay::events[0].text,
              "/lc/ulon/bin/ftp_generic 'host; touch /tmp/pwned-semicolon' "
              "'it'\\''s \"quoted\" $(touch /tmp/pwned-subst)' '/tmp/l `touch /tmp/pwned-backtick`' "
              "'a b\tc\nd '\\''' ******** yes 60");
    // Searches for the start of the raw password, which must not appear in the printed text.
    EXPECT_EQ(printed.find("p'w"), std::string::npos);
}

// A caller whose SIGCHLD set-up takes a child's status away from system()
// (the kernel discards it, or a handler on another thread reaps every
// child) still gets every script's true result, successes and the
// script's own failures alike: the shell runs in the library's own child.
TEST_F(FtpFile, TrueResultsWhateverTheCallersSigchld) {
    if (!test_support::children_without_exit_signal_work())
        GTEST_SKIP() << "this system refuses a child without exit signal (qemu-user), so the library's child "
                        "is one that such a set-up takes the status of";
    test_support::SigchldAction ignored(SIG_IGN, 0);
    test_support::SigchldAction no_zombies(SIG_DFL, SA_NOCLDWAIT);
    test_support::ReaperThread reaper;
    const struct {
        const char *name;
        test_support::CallerSetup &setup;
    } setups[] = {
        {"SIGCHLD ignored", ignored},
        {"SA_NOCLDWAIT", no_zombies},
        {"a handler on another thread reaps every child", reaper},
    };
    // The script's exit status and what the download gives for it.
    const struct {
        const char *status;
        int result;
    } outcomes[] = {{"0", 0}, {"7", 7}, {"25", 5}};
    constexpr int kCalls = 120;
    for (const auto &s : setups) {
        s.setup.install();
        // Checks the set-up itself: if a plain child kept its status here, the correct results
        // below would prove nothing about the library.
        EXPECT_FALSE(test_support::plain_child_keeps_status()) << s.name << ": the set-up took no status away";
        int wrong = 0;
        for (int i = 0; i < kCalls; ++i) {
            // The steps of 3 and 2 have no common factor, so every outcome meets both functions
            // within six calls, and 120 calls run each pairing 20 times. Many calls are made
            // because a reaper on another thread may lose the race for a child now and then.
            const auto &o = outcomes[i % 3];
            set_env("RECORDER_EXIT", o.status);
            if (kVariants[i % 2].fn("S", "F", "L", "U", "P", 1, 0) != o.result) ++wrong;
        }
        // The set-up is taken away before the result is judged, so the next one starts from the
        // caller's normal disposition.
        s.setup.remove();
        EXPECT_EQ(wrong, 0) << s.name << ": wrong results out of " << kCalls;
    }
    // The last call leaves status 25 in the environment, since 119 % 3 is 2; a recorder run later
    // would fail with it.
    unsetenv("RECORDER_EXIT");
}

// No shell could run: its child could not be created (the clone fails) or
// "/bin/sh" could not be started (its execve fails). Either is -1, not 0
// nor the errno read as the script's status, whether SIGCHLD is at its
// default (the caller's own child) or ignored (the library's intermediate),
// and the script never ran.
TEST_F(FtpFile, NoShellGivesMinusOne) {
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "Valgrind makes the child's clone and execve itself, past the filter";
    const struct {
        const char *step;
        long call;
        int err;
    } failures[] = {
        {"execve", SYS_execve, EACCES},
        {"execve", SYS_execve, ENOENT},
        {"clone", SYS_clone, EPERM},
        {"clone", SYS_clone, EAGAIN},
    };
    for (const auto &f : failures) {
        for (const auto sigchld : {SIG_DFL, SIG_IGN}) {
            SCOPED_TRACE(std::string(f.step) + " failing with " + strerror(f.err) +
                         (sigchld == SIG_IGN ? ", SIGCHLD ignored" : ", SIGCHLD at its default"));
            // A seccomp filter cannot be removed once installed and is inherited by children, so
            // each case runs in a process of its own. The inheritance is also what makes execve
            // fail in the shell's child. Failures travel back as text, and an empty string means
            // none.
            test_support::skip_or_fail_on(test_support::in_own_process([&f, sigchld] {
                signal(SIGCHLD, sigchld);
                // The filter answers the chosen call with an errno instead of running it;
                // SECCOMP_RET_ERRNO carries that number in its low bits.
                if (test_support::filter_call(f.call, SECCOMP_RET_ERRNO | static_cast<uint32_t>(f.err)) != 0)
                    return std::string("skip: no seccomp filter can be installed here");
                std::string failed;
                for (const auto &v : kVariants) {
                    const int result = v.fn("S", "F", "L", "U", "P", 1, 0);
                    // ENOENT is 2, which as a script status would read as "Not enough space in
                    // ramdisk"; -1 keeps a shell that never started apart from a script that
                    // failed.
                    if (result != -1) failed += std::string(v.name) + ": " + std::to_string(result) + "; ";
                }
                if (script_ran()) failed += "the script ran; ";
                return failed;
            }));
        }
    }
}

// An empty value must still form a word of its own. If it dropped out of the command line, the
// later arguments would move forward and "no" would be taken for one of the values before it.
TEST_F(FtpFile, EmptyValuesKeepTheirPlace) {
    EXPECT_EQ(ftp_file("", "f", "", "", "", 0, 0), 0);
    EXPECT_EQ(recorded_argv(), (Strings{kScript, "", "f", "", "", "", "no", "60"}));
}

TEST_F(FtpFile, CanaryPasswordOnlyReachesTheScript) {
    const char *canary = "Canary-5e1f-pass";
    struct Outcome {
        const char *what;
        const char *var;
        const char *value;
    } outcomes[] = {
        {"success", nullptr, nullptr},
        {"script fails", "RECORDER_EXIT", "21"},
        {"sync fails", "KBOOTCTRL_SIM_FAIL", "ioctl=EIO"},
    };
    for (const auto &o : outcomes) {
        SCOPED_TRACE(o.what);
        if (o.var) set_env(o.var, o.value);
        for (const auto &v : kVariants) {
            fake_relay::reset();
            unlink(kArgvRecord);
            StreamCapture out(1), err(2);
            // The result is not checked, because it differs between the three outcomes; what
            // matters is where the password shows up. Verbose is on so that there is output to
            // search.
            v.fn("srv", "f", "l", "u", canary, 1, 1);
            const std::string printed = out.finish() + err.finish();
            EXPECT_EQ(printed.find(canary), std::string::npos) << printed;
            // The masked form must be present: it proves that the password's line was printed at
            // all, so the missing canary above is not just silence.
            EXPECT_NE(printed.find("pass=\"********\""), std::string::npos);
            EXPECT_FALSE(fake_relay::events.empty());
            for (const auto &e : fake_relay::events) EXPECT_EQ(e.formatted.find(canary), std::string::npos);
            EXPECT_EQ(device_log().find(canary), std::string::npos);
            const Strings argv = recorded_argv();
            // The script's path and its seven arguments make eight entries, with the password at
            // index 5. The size is asserted first so that the index is valid.
            ASSERT_EQ(argv.size(), 8u);
            EXPECT_EQ(argv[5], canary);
        }
        // Each outcome should have a single cause, so its variable is cleared before the next one
        // sets its own.
        if (o.var) unsetenv(o.var);
    }
}

TEST_F(FtpFile, CommandLineOver254CharactersRunsNothing) {
    // Fixed part: the script, five quoted words (three characters each
    // besides the value) and " yes 60": 46 characters.
    const std::string fits(254 - 46, 'x');
    // The server value is 208 characters long and brings the line to exactly 254, the longest that
    // still runs. The next case has 209, which makes 255 and gives -1.
    EXPECT_EQ(ftp_file(fits.c_str(), "", "", "", "", 1, 0), 0);
    EXPECT_TRUE(script_ran());

    unlink(kArgvRecord);
    const std::string one_more(254 - 46 + 1, 'x');
    EXPECT_EQ(ftp_file(one_more.c_str(), "", "", "", "", 1, 0), -1);
    EXPECT_FALSE(script_ran());

    // A quote inside a value counts as its four escaped characters: 52 of
    // them fill the line exactly, one letter more is too long.
    unlink(kArgvRecord);
    const std::string quotes(52, '\'');
    // 52 quotes take 52 * 4 = 208 characters once escaped, again 254 in all. They stand in the
    // password, so the limit is measured on the real, escaped line and not on the masked one that
    // is shown.
    EXPECT_EQ(ftp_file("", "", "", "", quotes.c_str(), 1, 0), 0);
    EXPECT_EQ(recorded_argv(), (Strings{kScript, "", "", "", "", quotes, "yes", "60"}));

    unlink(kArgvRecord);
    unlink(kDeviceLog);
    fake_relay::reset();
    StreamCapture out;
    EXPECT_EQ(ftp_file("", "", "", "", (quotes + "x").c_str(), 1, 1), -1);
    const std::string printed = out.finish();
    EXPECT_FALSE(script_ran());
    EXPECT_NE(printed.find("image_dnld: Download failed: ERROR: Command line too long.\n"), std::string::npos);
    // This is the whole list of events: a refused line gives FAILED alone, with no STARTED before
    // it, unlike a script that ran and failed. The empty device log shows that no journal sync
    // followed.
    EXPECT_EQ(event_texts(), (Strings{kFailed + "ERROR: Command line too long. Please re-download the file."}));
    EXPECT_EQ(device_log(), "");
}

}  // namespace
