// The script log header and the script runner, in the card sandbox, with
// the card information and sync(2) faked and the desk's /bin/dornboot.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "capture.h"
#include "exec_test_support.h"
#include "fake_cardinfo.h"
#include "platform/cardinfo.h"

using namespace exec_test;

namespace {

// A path that another process removes right after this process looked at
// it with stat: a look and a creation in two steps miss that.
std::string g_removed_after_a_look;

}  // namespace

// Stands behind the library's stat calls (the test program exports it).
extern "C" int stat(const char *path, struct stat *st) noexcept {
    using Stat = int (*)(const char *, struct stat *);
    // RTLD_NEXT finds the stat that follows this definition in the lookup order, so the wrapper
    // reaches the real one instead of calling itself. The lookup runs once, on the first call.
    static const auto real_stat = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "stat"));
    const int result = real_stat(path, st);
    if (result == 0 && !g_removed_after_a_look.empty() && g_removed_after_a_look == path) {
        // Disarmed before the removal, so the hook fires once and any stat made while removing
        // finds nothing to match.
        g_removed_after_a_look.clear();
        std::filesystem::remove_all(path);
    }
    // The caller still gets the result and the data of the look, so it believes in a path that is
    // gone by now.
    return result;
}

namespace {

const std::string kSeparator(52, '*');
// SetUp writes these two to /.info and /.burn; the header shows them in this order, one directly
// after the other.
const std::string kInfo = "info: first line\ninfo: second line\n";
const std::string kBurn = "burn: one line\n";

// The header as the golden file has it, with the card of the fake and the
// given script; "@TIME@" stands for the 24 characters from ctime.
std::string golden_header() { return read_file(EXEC_GOLDEN_DIR "/script_header.txt"); }

// Builds the expected header by substitution in the golden text. The time marker stays in, because
// expect_header splits the text there.
std::string header_for(const std::string &script, const std::string &image_info = kInfo + kBurn) {
    std::string header = golden_header();
    // 22 is the length of the golden script path. A golden file without that path makes replace
    // throw, as find then gives npos.
    header.replace(header.find("/lc/ulon/bin/golden.sh"), 22, script);
    // 19 is the length of the heading with its blank and newline, so the replaced part starts on
    // the next line and runs up to the time marker. Both positions are looked up after the script
    // path was put in, since that shifts them.
    size_t info_begin = header.find("Image Information \n") + 19;
    size_t info_end = header.find("@TIME@");
    header.replace(info_begin, info_end - info_begin, image_info);
    return header;
}

// One of the 3-letter names of list, each followed by a blank.
bool is_name_in(const std::string &list, const std::string &name) {
    // Each entry takes 4 characters, so a real name starts at a multiple of 4: "Tue " is found at
    // 4 and accepted, while "ue W" is found at 5 and refused.
    size_t at = list.find(name);
    return at != std::string::npos && at % 4 == 0;
}

// "Tue Dec  2 17:10:00 2026": day, month, day of month, time, year.
bool has_ctime_shape(const std::string &when) {
    // The size is checked first, because the later accesses rely on it: the pattern below has 16
    // characters and is compared from position 8, which ends exactly at 24.
    if (when.size() != 24 || !is_name_in("Mon Tue Wed Thu Fri Sat Sun ", when.substr(0, 4)) ||
        !is_name_in("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ", when.substr(4, 4)))
        return false;
    const std::string digits = "dd dd:dd:dd dddd";
    for (size_t i = 0; i < digits.size(); ++i) {
        char c = when[8 + i];
        // ctime pads a day below 10 with a blank, as in "Dec  2", so a blank is accepted in place
        // of the first digit and nowhere else.
        bool leading_blank = i == 0 && c == ' ';
        // The cast keeps isdigit defined for negative char values. Digits are not checked for
        // range, so a day of 99 would pass.
        if (digits[i] == 'd' ? !(isdigit(static_cast<unsigned char>(c)) || leading_blank) : c != digits[i])
            return false;
    }
    return true;
}

// Compares text with the expected header byte for byte, the time field
// only for its shape; returns what follows the header.
std::string expect_header(const std::string &text, const std::string &expected) {
    size_t at = expected.find("@TIME@");
    std::string before = expected.substr(0, at), after = expected.substr(at + 6);
    EXPECT_EQ(text.substr(0, before.size()), before);
    // Without this check the substr calls below could start past the end of a short text and
    // throw. The failure is recorded here, so a caller that expects an empty rest still fails.
    if (text.size() < before.size() + 24 + after.size()) {
        ADD_FAILURE() << "header too short: " << text;
        return "";
    }
    EXPECT_TRUE(has_ctime_shape(text.substr(before.size(), 24))) << text.substr(before.size(), 24);
    EXPECT_EQ(text.substr(before.size() + 24, after.size()), after);
    return text.substr(before.size() + 24 + after.size());
}

class ScriptRunner : public ExecTest {
protected:
    void SetUp() override {
        ExecTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, and it returns before the
        // absolute paths below, such as /.info, are written.
        ASSERT_EQ(getenv("CARD_SANDBOX") != nullptr, true) << "runs in the card sandbox only";
        fake_card::reset();
        // These three values are the ones the golden header contains, so tests that keep them can
        // compare with it unchanged.
        fake_card::info.card_name = "lc-golden";
        fake_card::info.card_id = 513;
        fake_card::info.slot = 7;
        write_file("/.info", kInfo);
        write_file("/.burn", kBurn);
        // The fixed log of the pre-reset run lies outside the scratch directory; one left by an
        // earlier test could otherwise be taken for this test's output. A missing file is no error
        // here.
        std::filesystem::remove("/mnt/cf/perm/scriptlog");
    }

    // A script for the desk interpreter: sh commands.
    std::string script(const std::string &name, const std::string &body) {
        // The body needs no interpreter line, because the runner passes the path to /bin/dornboot
        // -f.
        std::string p = path(name);
        write_file(p, body);
        return p;
    }
};

// The order matters: tests compare the recorded events with this list element by element.
const std::vector<std::string> kHeaderCalls{"get_sw_card_id", "get_sw_card_name", "get_slot_id"};

TEST_F(ScriptRunner, HeaderMatchesTheGoldenFileAndEmptiesTheLog) {
    const std::string log = path("header.log");
    write_file(log, "an older run that must disappear\n");
    EXPECT_EQ(display_hdr("/lc/ulon/bin/golden.sh", log.c_str()), 0);
    // The empty rest proves that the old content was truncated, not merely overwritten at its
    // start.
    EXPECT_EQ(expect_header(read_file(log), golden_header()), "");
    EXPECT_EQ(fake_card::events, kHeaderCalls);
}

TEST_F(ScriptRunner, MissingImageFilesLeaveNothingInTheirPlace) {
    struct Case {
        bool info, burn;
        std::string image_info;
    };
    const Case cases[] = {
        {true, false, kInfo},
        {false, true, kBurn},
        {false, false, ""},
    };
    for (const Case &c : cases) {
        if (!c.info) unlink("/.info");
        if (!c.burn) unlink("/.burn");
        const std::string log = path("header.log");
        EXPECT_EQ(display_hdr("/s.sh", log.c_str()), 0);
        SCOPED_TRACE("info " + std::to_string(c.info) + ", burn " + std::to_string(c.burn));
        EXPECT_EQ(expect_header(read_file(log), header_for("/s.sh", c.image_info)), "");
        // Both files are put back after each case, since the next one may need the file just
        // removed: the first case deletes /.burn and the second expects its text.
        write_file("/.info", kInfo);
        write_file("/.burn", kBurn);
    }
}

TEST_F(ScriptRunner, NullOutputPathWritesToStdoutAndLeavesItOpen) {
    StreamCapture capture(1);
    EXPECT_EQ(display_hdr("/s.sh", nullptr), 0);
    // If display_hdr had closed stdout, this line would fail or be absent from the capture. Its
    // place after the header also shows that the header was not left behind in a buffer.
    EXPECT_GE(printf("stdout still open\n"), 0);
    EXPECT_EQ(expect_header(capture.finish(), header_for("/s.sh")), "stdout still open\n");
}

TEST_F(ScriptRunner, HeaderFileThatCannotBeOpenedIsReported) {
    const std::string log = path("no-such-dir/header.log");
    StreamCapture capture(1);
    EXPECT_EQ(display_hdr("/s.sh", log.c_str()), -1);
    // The trailing 2 is errno: ENOENT, because the directory of the log does not exist.
    EXPECT_EQ(capture.finish(), "Unable to open output file " + log + " 2\n");
    // The log is opened before the card is asked for anything, so a failed open leaves no card
    // calls.
    EXPECT_TRUE(fake_card::events.empty());
}

TEST_F(ScriptRunner, HeaderThatCannotBeWrittenWholeIsAFailure) {
    // A full disk: the open succeeds, the header's writes do not.
    EXPECT_EQ(display_hdr("/s.sh", "/dev/full"), -1);
}

TEST_F(ScriptRunner, FailedCardInformationLeavesEmptyNameAndZeros) {
    fake_card::info.fail = {{"get_sw_card_id", EIO}, {"get_sw_card_name", EIO}, {"get_slot_id", EIO}};
    const std::string log = path("header.log");
    EXPECT_EQ(display_hdr("/s.sh", log.c_str()), 0);
    std::string expected = header_for("/s.sh");
    expected.replace(expected.find("lc-golden"), 9, "");
    expected.replace(expected.find("513"), 3, "0");
    // The label is part of the search because a lone 7 could match elsewhere in the header; the
    // whole piece is 10 characters long.
    expected.replace(expected.find("Num  --> 7"), 10, "Num  --> 0");
    EXPECT_EQ(expect_header(read_file(log), expected), "");
    // One failed query does not stop the following ones: all three are still made, in the usual
    // order.
    EXPECT_EQ(fake_card::events, kHeaderCalls);
}

TEST_F(ScriptRunner, ScriptOutputAndErrorFollowTheHeaderThenThreeSyncs) {
    // The runner returns 0 although the script exits with 9, so the script's status does not reach
    // the caller. The error line between two output lines shows that both streams share one log in
    // the order written.
    const std::string s = script("run.sh", "echo out line\necho err line >&2\necho last line\nexit 9\n");
    const std::string log = "/tmp/run.sh.log";
    std::vector<std::string> log_at_sync;
    // Takes a copy of the log at each sync. All three must equal the final text, which proves that
    // the script had ended and its output was in the file before the first sync.
    fake_card::on_sync = [&] { log_at_sync.push_back(read_file(log)); };
    EXPECT_EQ(lc_run_script(s.c_str(), nullptr), 0);
    const std::string text = read_file(log);
    EXPECT_EQ(expect_header(text, header_for(s)), "out line\nerr line\nlast line\n");
    std::vector<std::string> expected_events = kHeaderCalls;
    expected_events.insert(expected_events.end(), 3, "sync");
    EXPECT_EQ(fake_card::events, expected_events);
    EXPECT_EQ(log_at_sync, std::vector<std::string>(3, text));
}

TEST_F(ScriptRunner, LogIsNamedAfterTheScriptUnlessGiven) {
    const std::string s = script("run.sh", "echo ran\n");
    std::filesystem::create_directories(path("dir"));
    struct Case {
        std::string script;
        const char *log_file;
        std::string log;
        std::string output;
    };
    // The default log is /tmp/ plus what follows the last slash plus .log. A path ending in a
    // slash leaves nothing in the middle, hence /tmp/.log; the interpreter's complaint about the
    // directory then becomes the output.
    const Case cases[] = {
        {s, nullptr, "/tmp/run.sh.log", "ran\n"},
        {path("dir/"), nullptr, "/tmp/.log", "dornboot: cannot read script " + path("dir/") + "\n"},
        {s, "/tmp/chosen.log", "/tmp/chosen.log", "ran\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        // Removed first, so that a log left by an earlier case cannot satisfy this one.
        std::filesystem::remove(c.log);
        EXPECT_EQ(lc_run_script(c.script.c_str(), c.log_file), 0);
        EXPECT_EQ(expect_header(read_file(c.log), header_for(c.script)), c.output);
    }
}

TEST_F(ScriptRunner, ScriptNameWithoutSlashIsTakenAsItStands) {
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    script("here.sh", "echo from the working directory\n");
    EXPECT_EQ(lc_run_script("here.sh", nullptr), 0);
    EXPECT_EQ(expect_header(read_file("/tmp/here.sh.log"), header_for("here.sh")), "from the working directory\n");
    // The working directory belongs to the whole process and would otherwise stay in the scratch
    // directory for later tests.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(ScriptRunner, LogHoldsOnlyTheLastRun) {
    const std::string first = script("first.sh", "echo first run\n");
    const std::string second = script("second.sh", "echo second run\n");
    const std::string log = path("shared.log");
    EXPECT_EQ(lc_run_script(first.c_str(), log.c_str()), 0);
    EXPECT_EQ(lc_run_script(second.c_str(), log.c_str()), 0);
    // Had the second run appended, the text would begin with the first script's header and fail at
    // the script path.
    EXPECT_EQ(expect_header(read_file(log), header_for(second)), "second run\n");
}

TEST_F(ScriptRunner, ScriptPathWithBlanksIsSplitIntoWords) {
    // Only "my" exists, not "my script.sh". The command line is split at the blank, so the
    // interpreter runs "my" with the argument script.sh, while the header and the log name keep
    // the path whole.
    script("my", "echo \"ran my with: $*\"\n");
    const std::string s = path("my script.sh");
    EXPECT_EQ(lc_run_script(s.c_str(), nullptr), 0);
    EXPECT_EQ(expect_header(read_file("/tmp/my script.sh.log"), header_for(s)), "ran my with: script.sh\n");
}

TEST_F(ScriptRunner, MissingScriptIsLoggedNotReported) {
    const std::string s = path("missing.sh");
    StreamCapture capture(1);
    EXPECT_EQ(lc_run_script(s.c_str(), nullptr), 0);
    // The complaint comes from the interpreter and goes to the log; the runner itself prints
    // nothing and returns 0.
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(expect_header(read_file("/tmp/missing.sh.log"), header_for(s)),
              "dornboot: cannot read script " + s + "\n");
}

TEST_F(ScriptRunner, PreResetScriptOfThisCardLogsToTheFixedFile) {
    fake_card::info.card_name = "lc-fake";
    write_file("/lc/ulon/bin/pre_reset_lc-fake", "echo pre-reset of lc-fake\necho to stderr >&2\n");
    const std::string ignored = path("ignored.log");
    // A null script selects the pre-reset script, whose name is built from the card name. The log
    // argument is then ignored in favour of the fixed file.
    EXPECT_EQ(lc_run_script(nullptr, ignored.c_str()), 0);
    EXPECT_FALSE(file_exists(ignored));
    std::string expected = header_for("/lc/ulon/bin/pre_reset_lc-fake");
    expected.replace(expected.find("lc-golden"), 9, "lc-fake");
    EXPECT_EQ(expect_header(read_file("/mnt/cf/perm/scriptlog"), expected), "pre-reset of lc-fake\nto stderr\n");
    // The card name is asked for twice: once to build the script's path, then again among the
    // header's three queries.
    std::vector<std::string> expected_events{"get_sw_card_name"};
    expected_events.insert(expected_events.end(), kHeaderCalls.begin(), kHeaderCalls.end());
    expected_events.insert(expected_events.end(), 3, "sync");
    EXPECT_EQ(fake_card::events, expected_events);
}

// A card name that fills the service's buffer, without a terminator,
// names the script with its first CARD_NAME_SIZE - 1 characters.
TEST_F(ScriptRunner, PreResetScriptNameTakesTheLongestCardNameWhole) {
    const std::string kept(CARD_NAME_SIZE - 1, 'n');
    // The name is CARD_NAME_SIZE + 2 characters long, so the buffer is full before the name ends.
    // Reading on past the buffer, or cutting the name shorter, would name a script that does not
    // exist.
    fake_card::info.card_name = kept + "cut";
    const std::string script = "/lc/ulon/bin/pre_reset_" + kept;
    write_file(script, "echo pre-reset of the long name\n");
    EXPECT_EQ(lc_run_script(nullptr, nullptr), 0);
    const std::string log = read_file("/mnt/cf/perm/scriptlog");
    unlink(script.c_str());
    EXPECT_NE(log.find(script), std::string::npos) << log;
    EXPECT_NE(log.find("pre-reset of the long name\n"), std::string::npos) << log;
}

TEST_F(ScriptRunner, PreResetCreatesTheLogDirectoryWhenMissing) {
    fake_card::info.card_name = "lc-fake";
    write_file("/lc/ulon/bin/pre_reset_lc-fake", "echo ran\n");
    std::filesystem::remove_all("/mnt/cf/perm");
    // With the mask cleared, the directory shows the mode the runner asked for. Under a mask of
    // 022 a request for 0777 would also come out as 0755 and go unnoticed.
    const mode_t old_mask = umask(0);
    EXPECT_EQ(lc_run_script(nullptr, nullptr), 0);
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat("/mnt/cf/perm", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The leading newline demands a line of its own, so "ran" inside another word of the header
    // does not count.
    EXPECT_NE(read_file("/mnt/cf/perm/scriptlog").find("\nran\n"), std::string::npos);
}

// The log directory is made by the runner itself, not after a look that
// another process may make stale before the creation.
TEST_F(ScriptRunner, PreResetMakesTheLogDirectoryEvenWhereALookFoundIt) {
    fake_card::info.card_name = "lc-fake";
    write_file("/lc/ulon/bin/pre_reset_lc-fake", "echo ran\n");
    std::filesystem::create_directories("/mnt/cf/perm");
    // Arms the stat wrapper: a runner that looks first and skips the creation would lose the
    // directory right after the look and could not open its log.
    g_removed_after_a_look = "/mnt/cf/perm";
    EXPECT_EQ(lc_run_script(nullptr, nullptr), 0);
    // If the runner never looked, the hook is still armed and would delete the directory at some
    // later stat.
    g_removed_after_a_look.clear();
    EXPECT_NE(read_file("/mnt/cf/perm/scriptlog").find("\nran\n"), std::string::npos);
}

// Only the pre-reset run makes its log directory: another script's run
// leaves a missing one missing.
TEST_F(ScriptRunner, OtherScriptMakesNoPreResetLogDirectory) {
    std::filesystem::remove_all("/mnt/cf/perm");
    EXPECT_EQ(lc_run_script(script("job.sh", "echo ran\n").c_str(), path("job.log").c_str()), 0);
    EXPECT_FALSE(file_exists("/mnt/cf/perm"));
    EXPECT_NE(read_file(path("job.log")).find("\nran\n"), std::string::npos);
    // Put back for the tests that follow, as SetUp does not create it.
    std::filesystem::create_directories("/mnt/cf/perm");
}

TEST_F(ScriptRunner, PreResetWithoutAPossibleLogDirectoryRunsNothing) {
    const std::string marker = path("ran");
    fake_card::info.card_name = "lc-fake";
    write_file("/lc/ulon/bin/pre_reset_lc-fake", "touch " + marker + "\n");
    std::filesystem::rename("/mnt/cf", "/mnt/cf.saved");
    // A regular file in place of the parent makes both creating the directory and opening the log
    // fail with ENOTDIR, the 20 in the expected message.
    write_file("/mnt/cf", "a file where the directory should be");
    StreamCapture capture(1);
    int result = lc_run_script(nullptr, nullptr);
    std::string printed = capture.finish();
    // The real directory is restored before the checks, so the sandbox is whole again whatever
    // they find.
    std::filesystem::remove("/mnt/cf");
    std::filesystem::rename("/mnt/cf.saved", "/mnt/cf");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "Unable to open output file /mnt/cf/perm/scriptlog 20\n");
    EXPECT_FALSE(file_exists(marker));
    // The three syncs happen even though no script ran, and the result is still 0, unlike the
    // refusal of a path that is too long.
    EXPECT_EQ(fake_card::count("sync"), 3);
}

// A path or command line cut to its 127 characters would name another
// file: here a script that exists at the cut name, or a log that is there.
TEST_F(ScriptRunner, TooLongPathOrCommandLineIsRefusedWholeNothingRunOrWritten) {
    const std::string marker = path("ran");
    const std::string marker_script = "touch " + marker + "\n";
    // Names of a given total length under the scratch directory.
    auto sized = [&](size_t length, const std::string &tail = "") {
        std::string base = dir_ + "/";
        // The filler makes the total exactly length. The directory and the tail must fit into it,
        // or the unsigned subtraction wraps: sized(40, ".sh") leaves 37 characters for the
        // directory with its slash.
        return base + std::string(length - base.size() - tail.size(), 's') + tail;
    };
    struct Case {
        const char *name;
        std::string script, log_file, cut_script, message;
    };
    const std::string long_script = sized(128);
    const std::string long_log = sized(128, ".log");
    const std::string long_component = "/" + std::string(119, 'c');  // log /tmp/ + 119 + .log = 128
    const std::string long_for_command = sized(111);                  // 17 + 111 = 128
    // Each case is one character over a single limit and passes the checks before it. The third
    // has a script path of only 120 characters, but its derived log name has 128.
    const Case cases[] = {
        {"script path", long_script, "", long_script.substr(0, 127),
         "lc_run_script() Script path longer than 127 characters, nothing run: " + long_script + "\n"},
        {"log name", sized(40, ".sh"), long_log, "",
         "lc_run_script() Log path longer than 127 characters, nothing run: " + long_log + "\n"},
        {"log named after the script", long_component, "", "",
         "lc_run_script() Log path longer than 127 characters, nothing run: /tmp/" + long_component.substr(1) +
             ".log\n"},
        {"command line", long_for_command, path("l.log"), long_for_command.substr(0, 110),
         "lc_run_script() Command line longer than 127 characters, nothing run: /bin/dornboot -f " +
             long_for_command + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fake, and each must leave the event list empty.
        fake_card::events.clear();
        write_file(c.script.size() < 256 ? c.script : path("unused"), marker_script);
        // The script exists under its full name and, where given, under the cut one too, so
        // running either would create the marker. For the command line the cut is at 110, as 17 +
        // 110 = 127.
        if (!c.cut_script.empty()) write_file(c.cut_script, marker_script);
        // Stands where a cut log name would point. The last case's log name is shorter than 127,
        // so there the real log is checked: the refusal must come before the log is emptied.
        if (!c.log_file.empty()) write_file(c.log_file.substr(0, 127), "an older log\n");
        StreamCapture capture(1);
        int result = lc_run_script(c.script.c_str(), c.log_file.empty() ? nullptr : c.log_file.c_str());
        EXPECT_EQ(capture.finish(), c.message);
        EXPECT_EQ(result, -1);
        EXPECT_FALSE(file_exists(marker));
        EXPECT_TRUE(fake_card::events.empty());
        if (!c.log_file.empty()) {
            EXPECT_EQ(read_file(c.log_file.substr(0, 127)), "an older log\n");
        }
    }
}

TEST_F(ScriptRunner, LongestScriptPathThatFitsTheCommandLineRuns) {
    std::string base = dir_ + "/";
    // The other side of the limit: 17 characters of command and 110 of path make exactly 127,
    // which still runs, while 111 is refused above.
    const std::string s = base + std::string(110 - base.size(), 'f');
    write_file(s, "echo fits\n");
    const std::string log = path("fits.log");
    EXPECT_EQ(lc_run_script(s.c_str(), log.c_str()), 0);
    EXPECT_EQ(expect_header(read_file(log), header_for(s)), "fits\n");
}

}  // namespace
