// File and image download end to end inside the card sandbox: the desk's
// transfer scripts at "/lc/ulon/bin" fetch with the real ncftpget from the
// desk FTP server (started here, stopped at the end); events go to the
// stand-in relay's log, the journal sync to the stand-in boot-control
// device. The supervisor account's password is a canary that must show up
// nowhere but on the scripts' argument lists.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "test_kit.h"
#include "lcutil/download.h"

namespace {

using Strings = std::vector<std::string>;

constexpr const char *kServer = "127.0.0.1";
constexpr const char *kUser = "lcftp";
constexpr const char *kCanary = "Canary-3b9d-sup";
// Holds the password by design, so the file scan at the end leaves it out.
constexpr const char *kCardConfig = "/run/dnld-card.conf";
constexpr const char *kRelayLog = "/tmp/dnld-syslog.log";
constexpr const char *kScriptLog = "/tmp/dnld-scripts.log";
constexpr const char *kDeviceLog = "/tmp/dnld-kbootctrl.log";
// The server shows /srv/sup as its root: the tests ask for "/images/config.bin" and compare with
// this file.
constexpr const char *kRemoteFile = "/srv/sup/images/config.bin";
constexpr const char *kRemoteImage = "/srv/sup/images/lc48x10g.img";

// Ends in a space because the tests append the rest of the event; kComplete below is a whole
// event.
const std::string kStarted = "<<%IMAGE_DNLD-2-IMG_DNLD_STARTED>>  Module image download process. ";
const std::string kFailed = "<<%IMAGE_DNLD-2-IMG_DNLD_FAILED>>  Module image download process. ";
const std::string kComplete = "<<%IMAGE_DNLD-2-IMG_DNLD_COMPLETE>>  Module image download process. Download successful.";
const std::string kRelayPrefix = "kind=1 dest=0xfe000001/52 priority=778 event=";

// A fixed seed gives the same bytes on every run, so a failed comparison can be repeated. The
// bytes take any value, zero and newline included.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen());
    return s;
}

// The card's answers, the supervisor's password being the canary.
void write_card_config(int net_boot) {
    write_file(kCardConfig, std::string("sup_ip_addr = 127.0.0.1\nsup_user = lcftp\nsup_password = ") + kCanary +
                                "\nnet_boot = " + std::to_string(net_boot) + "\n");
}

// Returns only lines closed by a newline: from offset 4, "one\ntwo\nth" gives just "two". An
// offset at or past the end gives an empty list.
Strings lines_from(const std::string &path, size_t offset) {
    Strings lines;
    const std::string text = read_file(path);
    size_t start = offset;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// A log that does not exist yet counts as size 0, so a mark taken then covers everything written
// later.
size_t file_size(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Packs the device number as Linux does: the low 8 bits of the minor, then 12 bits of major, then
// the rest of the minor. Major 8, minor 1 gives 0x801; major 0, minor 300 gives 0x10002c. A failed
// stat gives "?", which matches no recorded number.
std::string bootflash_number() {
    struct stat st;
    if (stat("/mnt/bootflash", &st) != 0) return "?";
    char hex[32];
    snprintf(hex, sizeof hex, "0x%x",
             (minor(st.st_dev) & 0xFFu) | ((major(st.st_dev) & 0xFFFu) << 8) | ((minor(st.st_dev) & 0xFFF00u) << 12));
    return hex;
}

struct Outcome {
    int result;
    std::string console;  // standard output and error, the scripts' included
};

// Runs fn with descriptors 1 and 2 captured. Standard error is appended after standard output, so
// the order of lines between the two streams is lost.
template <typename Fn>
Outcome run(Fn fn) {
    StreamCapture out(1), err(2);
    const int result = fn();
    return {result, out.finish() + err.finish()};
}

DeskFtpServer ftp_server;

class DeskDownload : public ::testing::Test {
protected:
    // DeskFailures inherits this, so it runs once for each of the two suites. Outside the sandbox
    // it returns before touching anything, and SetUp then fails each test.
    static void SetUpTestSuite() {
        if (!getenv("CARD_SANDBOX")) return;
        write_card_config(0);
        setenv("CARD_SIM_CONFIG", kCardConfig, 1);
        setenv("SYSLOG_SIM_LOG", kRelayLog, 1);
        setenv("DNLD_SCRIPT_LOG", kScriptLog, 1);
        setenv("KBOOTCTRL_SIM_LOG", kDeviceLog, 1);
        ftp_server.start();
        mkdir("/srv/sup/images", 0755);
        // Neither size is a multiple of 1024, so a short last block has to arrive too. Both files
        // must stay larger than the 16k ramdisk, and the image larger than the 64k flash, that the
        // failure tests mount.
        write_file(kRemoteFile, random_bytes(150 * 1024 + 7, 1));
        write_file(kRemoteImage, random_bytes(700 * 1024 + 3, 2));
    }

    static void TearDownTestSuite() {
        ftp_server.stop();
    }

    void SetUp() override {
        ASSERT_STREQ(getenv("CARD_SANDBOX"), "1") << "runs inside the card sandbox";
        ASSERT_TRUE(ftp_server.up()) << "the desk FTP server did not start";
        // Some tests leave their failure switch set, and one that stops at a fatal check cannot
        // clear it, so each test starts by removing them all.
        for (const char *name : {"CARD_SIM_FAIL", "KBOOTCTRL_SIM_FAIL", "DNLD_RAMDISK"}) unsetenv(name);
        // Puts net boot back to 0 after a test that switched it on.
        write_card_config(0);
        mark();
    }

    // From here on, records count for the test.
    void mark() {
        relay_mark_ = file_size(kRelayLog);
        script_mark_ = file_size(kScriptLog);
        device_mark_ = file_size(kDeviceLog);
    }

    // What the relay, the scripts and the device recorded during this test.
    Strings events() const {
        Strings events;
        for (const auto &line : lines_from(kRelayLog, relay_mark_)) {
            // rfind with position 0 only looks at the start, so this is a prefix test. It is not
            // fatal, hence the min below, which keeps substr from throwing on a line shorter than
            // the prefix.
            EXPECT_EQ(line.rfind(kRelayPrefix, 0), 0u) << line;
            events.push_back(line.substr(std::min(line.size(), kRelayPrefix.size())));
        }
        return events;
    }
    Strings script_runs() const { return lines_from(kScriptLog, script_mark_); }
    Strings device_calls() const { return lines_from(kDeviceLog, device_mark_); }

    // The canary shows nowhere the test can see.
    void expect_no_canary(const Outcome &r) const {
        EXPECT_EQ(r.console.find(kCanary), std::string::npos) << r.console;
        for (const auto &e : events()) EXPECT_EQ(e.find(kCanary), std::string::npos) << e;
        for (const auto &s : script_runs()) EXPECT_EQ(s.find(kCanary), std::string::npos) << s;
    }

    size_t relay_mark_ = 0, script_mark_ = 0, device_mark_ = 0;
};

TEST_F(DeskDownload, FtpFileFetchesByteIdenticallyAndSyncs) {
    // Both functions get 1 as their last argument, yet the script is expected to see a timeout of
    // 60 from ftp_file and 2 from ftp_file_with_timeout.
    struct Row {
        const char *name;
        int (*fn)(const char *, const char *, const char *, const char *, const char *, int, int);
        int saveoff;
        const char *words;
    } rows[] = {
        {"ftp_file", ftp_file, 1, "yes 60"},
        {"ftp_file_with_timeout", ftp_file_with_timeout, 0, "no 2"},
    };
    const std::string wanted = read_file(kRemoteFile);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        mark();
        const std::string local = std::string("/tmp/fetched-") + row.name;
        const Outcome r = run([&] { return row.fn(kServer, "/images/config.bin", local.c_str(), kUser, kCanary, row.saveoff, 1); });
        EXPECT_EQ(r.result, 0) << r.console;
        // Compared inside EXPECT_TRUE so that a mismatch does not print 150 KB of binary data.
        EXPECT_TRUE(read_file(local) == wanted) << "fetched file differs";
        EXPECT_NE(r.console.find("image_dnld: Download successful.\n"), std::string::npos) << r.console;
        const std::string saveoff = row.saveoff ? "yes" : "no";
        // The timeout can be chosen by saveoff only because each row pairs one function with one
        // saveoff value; a new row may break that.
        const std::string timeout = row.saveoff ? "60" : "2";
        EXPECT_EQ(script_runs(), (Strings{"ftp_generic: server=127.0.0.1 file=/images/config.bin local_file=" + local +
                                          " user=lcftp pass=******** saveoff=" + saveoff + " timeout=" + timeout +
                                          " -> exit 0"}));
        // The event carries the command line with quoted arguments, the password masked, and the
        // row's words at the end.
        EXPECT_EQ(events(), (Strings{kStarted + "/lc/ulon/bin/ftp_generic '127.0.0.1' '/images/config.bin' '" + local +
                                         "' 'lcftp' ******** " + row.words,
                                     kComplete}));
        // Read-only and close-on-exec, as the stand-in records the open.
        char open_line[64];
        snprintf(open_line, sizeof open_line, "open flags=0x%x -> ok", static_cast<unsigned>(O_RDONLY | O_CLOEXEC));
        // The sync names the device of /mnt/bootflash even though the file itself was saved under
        // /tmp.
        EXPECT_EQ(device_calls(), (Strings{open_line,
                                           "ioctl request=0x40046301 dev=" + bootflash_number() + " -> 0",
                                           "close -> 0"}));
        expect_no_canary(r);
    }
}

TEST_F(DeskDownload, ImageDnldFetchesTheImage) {
    const std::string wanted = read_file(kRemoteImage);
    // The net boot answer decides where the image lands: 0 puts it in the boot flash, 1 in /tmp.
    struct Row {
        int net_boot;
        const char *word;
        const char *lands_at;
    } rows[] = {{0, "no", "/mnt/bootflash/lc48x10g.img"}, {1, "yes", "/tmp/lc48x10g.img"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.word);
        mark();
        // The answer changes while the process runs, so the second row passes only if the call
        // picks up the new file.
        write_card_config(row.net_boot);
        const Outcome r = run([] { return image_dnld(kServer, "/images/lc48x10g.img", kUser, kCanary); });
        EXPECT_EQ(r.result, 0) << r.console;
        EXPECT_TRUE(read_file(row.lands_at) == wanted) << row.lands_at << " differs";
        EXPECT_EQ(r.console.rfind("image_dnld: server=\"127.0.0.1\",file=\"/images/lc48x10g.img\",user=\"lcftp\","
                                  "pass=\"********\"\n",
                                  0),
                  0u)
            << r.console;
        EXPECT_EQ(script_runs(),
                  (Strings{std::string("image_dnld_script: server=127.0.0.1 file=/images/lc48x10g.img user=lcftp "
                                       "pass=******** netboot=") +
                           row.word + " -> exit 0"}));
        EXPECT_EQ(events(), (Strings{kStarted + "Please wait until completion...", kComplete}));
        // The same open, ioctl and close as after a file download; only their number is checked
        // here.
        EXPECT_EQ(device_calls().size(), 3u);
        expect_no_canary(r);
    }
}

TEST_F(DeskDownload, FailedNetBootQueryRunsNoScript) {
    // The query's error 5 must come back as the result and in the event, with nothing run after
    // it. The variable stays set until the next SetUp clears it.
    setenv("CARD_SIM_FAIL", "card_is_net_boot_mode=5", 1);
    const Outcome r = run([] { return image_dnld(kServer, "/images/lc48x10g.img", kUser, kCanary); });
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(events(), (Strings{kStarted + "Please wait until completion...",
                                 kFailed + "error = 5, Getting net boot mode failed"}));
    EXPECT_TRUE(script_runs().empty());
    EXPECT_TRUE(device_calls().empty());
}

// text is the bare message: expect_failure adds "ERROR: " before it and the ending, which differs
// between console and event.
struct FailureRow {
    const char *what;
    const char *text;
    int result;
};

// Runs both downloads against one failure and checks what they report.
class DeskFailures : public DeskDownload {
protected:
    void expect_failure(const char *remote_file, const char *remote_image, const FailureRow &row) {
        const char *local = "/tmp/failed-download";
        // Removes what an earlier run may have left, so the access check below speaks only for
        // this download.
        unlink(local);
        Outcome r = run([&] { return ftp_file(kServer, remote_file, local, kUser, kCanary, 1, 1); });
        EXPECT_EQ(r.result, row.result) << r.console;
        EXPECT_NE(r.console.find(std::string("image_dnld: Download failed: ERROR: ") + row.text + ".\n"),
                  std::string::npos)
            << r.console;
        Strings got = events();
        // Fatal, because got[1] is read next; got[0] is the start event.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], kFailed + "ERROR: " + row.text + ". Please re-download the file.");
        EXPECT_NE(access(local, F_OK), 0) << "a failed transfer left a file behind";
        expect_no_canary(r);

        // Without a new mark the image download would be judged with the file download's two
        // events still in the list.
        mark();
        r = run([&] { return image_dnld(kServer, remote_image, kUser, kCanary); });
        EXPECT_EQ(r.result, row.result) << r.console;
        EXPECT_NE(r.console.find(std::string("image_dnld: Download failed: ERROR: ") + row.text + ".\n"),
                  std::string::npos)
            << r.console;
        got = events();
        ASSERT_EQ(got.size(), 2u);
        // The advice at the end differs by function: "the file" for ftp_file, "the linecard image"
        // for image_dnld.
        EXPECT_EQ(got[1], kFailed + "ERROR: " + row.text + ". Please re-download the linecard image.");
        EXPECT_TRUE(device_calls().empty()) << "a failed transfer is not synced";
        expect_no_canary(r);
    }
};

// These calls send another password than the canary, so the test searches the console for that
// text itself and does not use expect_no_canary.
TEST_F(DeskFailures, WrongPasswordIsTheClientsLoginFailure) {
    // A wrong password is kept out of every output as well.
    const Outcome r = run([] { return ftp_file(kServer, "/images/config.bin", "/tmp/x", kUser, "not-the-password", 0, 1); });
    EXPECT_EQ(r.result, 1) << r.console;
    const char *text = "ncftpget: Could not connect to sup, username or password or sup address is not ok";
    EXPECT_NE(r.console.find(std::string("image_dnld: Download failed: ERROR: ") + text + ".\n"), std::string::npos);
    EXPECT_EQ(r.console.find("not-the-password"), std::string::npos) << r.console;
    // The last 7 characters are compared, the length of "exit 21". The script's 21 reaches the
    // caller as 1.
    EXPECT_EQ(script_runs().back().substr(script_runs().back().size() - 7), "exit 21");

    mark();
    const Outcome image = run([] { return image_dnld(kServer, "/images/lc48x10g.img", kUser, "not-the-password"); });
    EXPECT_EQ(image.result, 1) << image.console;
    EXPECT_EQ(events().back(), kFailed + "ERROR: " + text + ". Please re-download the linecard image.");
    EXPECT_EQ(image.console.find("not-the-password"), std::string::npos) << image.console;
}

TEST_F(DeskFailures, MissingRemoteFileIsAFailedTransfer) {
    expect_failure("/images/no-such.bin", "/images/no-such.img", {"missing", "ncftpget: Transfer failed", 3});
}

TEST_F(DeskFailures, RamdiskWithoutRoom) {
    const char *tiny = "/tmp/tiny-ramdisk";
    mkdir(tiny, 0755);
    // 16k is less than either remote file, so both downloads run out of room.
    ASSERT_EQ(mount("tiny", tiny, "tmpfs", 0, "size=16k"), 0);
    setenv("DNLD_RAMDISK", tiny, 1);
    // A fatal check in expect_failure returns only from that function, so the variable is still
    // cleared and the mount removed below.
    expect_failure("/images/config.bin", "/images/lc48x10g.img", {"ramdisk", "Not enough space in ramdisk", 2});
    unsetenv("DNLD_RAMDISK");
    umount(tiny);
}

TEST_F(DeskFailures, FlashWithoutRoom) {
    // Covers the real boot flash with one too small for the image. SetUp left net boot at 0, so
    // the image goes there.
    ASSERT_EQ(mount("tinyflash", "/mnt/bootflash", "tmpfs", 0, "size=64k"), 0);
    const Outcome r = run([] { return image_dnld(kServer, "/images/lc48x10g.img", kUser, kCanary); });
    // Unmounted before any check, so the boot flash is back whatever the outcome. The result is 3,
    // as for a failed transfer, and only the text tells them apart.
    umount("/mnt/bootflash");
    EXPECT_EQ(r.result, 3) << r.console;
    EXPECT_NE(r.console.find("image_dnld: Download failed: ERROR: Not enough space in flash.\n"), std::string::npos);
}

TEST_F(DeskFailures, MissingScripts) {
    ASSERT_EQ(rename("/lc/ulon/bin/ftp_generic", "/lc/ulon/bin/ftp_generic.away"), 0);
    ASSERT_EQ(rename("/lc/ulon/bin/image_dnld_script", "/lc/ulon/bin/image_dnld_script.away"), 0);
    // Through the shell: its "not found", 127.
    const Outcome file = run([] { return ftp_file(kServer, "/images/config.bin", "/tmp/x", kUser, kCanary, 0, 1); });
    // Run directly: the child's errno, ENOENT.
    const Outcome image = run([] { return image_dnld(kServer, "/images/lc48x10g.img", kUser, kCanary); });
    // The scripts go back before the checks, because later tests need them.
    rename("/lc/ulon/bin/ftp_generic.away", "/lc/ulon/bin/ftp_generic");
    rename("/lc/ulon/bin/image_dnld_script.away", "/lc/ulon/bin/image_dnld_script");

    // The shell's 127 comes back as 107, in step with the login failure, where 21 comes back as 1:
    // 20 less in both cases.
    EXPECT_EQ(file.result, 107);
    EXPECT_NE(file.console.find("image_dnld: Download failed: ERROR: ncftp: Unknown Error.\n"), std::string::npos);
    // ENOENT is 2, the same number as the ramdisk failure's result, so the expected text is the
    // ramdisk one.
    EXPECT_EQ(image.result, 2);
    EXPECT_NE(image.console.find("image_dnld: Download failed: ERROR: Not enough space in ramdisk.\n"),
              std::string::npos);
    EXPECT_EQ(events().back(), kFailed + "ERROR: Not enough space in ramdisk. Please re-download the linecard image.");
    EXPECT_TRUE(script_runs().empty());
}

TEST_F(DeskDownload, FailingJournalSyncAfterAGoodTransfer) {
    setenv("KBOOTCTRL_SIM_FAIL", "ioctl=EIO", 1);
    // The cast makes the code negative, so the console line and the event are expected to show
    // -2139422715.
    const int code = static_cast<int>(0x807B0005u);
    const std::string line = "image_dnld: Journal sync failed after download: rc: " + std::to_string(code) + "\n";
    const std::string event = kFailed + "Error in file journal syncing-> rc: " + std::to_string(code);

    const Outcome file = run([] { return ftp_file(kServer, "/images/config.bin", "/tmp/synced.bin", kUser, kCanary, 1, 1); });
    EXPECT_EQ(file.result, code) << file.console;
    // The transfer itself is good: the file is complete although the call returns the sync's
    // error.
    EXPECT_TRUE(read_file("/tmp/synced.bin") == read_file(kRemoteFile));
    EXPECT_NE(file.console.find(line), std::string::npos) << file.console;
    EXPECT_EQ(events().back(), event);

    mark();
    const Outcome image = run([] { return image_dnld(kServer, "/images/lc48x10g.img", kUser, kCanary); });
    EXPECT_EQ(image.result, code) << image.console;
    EXPECT_NE(image.console.find(line), std::string::npos) << image.console;
    EXPECT_EQ(events().back(), event);
    // Index 1 is the ioctl, after the open at index 0; this relies on the mark taken before the
    // image download.
    EXPECT_EQ(device_calls()[1], "ioctl request=0x40046301 dev=" + bootflash_number() + " -> errno 5");
}

// After downloads that succeed and fail, no file the card can see holds the
// password: not the logs, the relay's log, the fetched files or the FTP
// client's own files.
std::vector<std::string> canary_files;

// Callback for nftw, which passes no context pointer, so hits go into canary_files. The S_ISREG
// test keeps it from opening pipes and devices, which FTW_F also covers and where a read could
// block. Returning 0 keeps the walk going.
int scan(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type != FTW_F || !S_ISREG(st->st_mode) || std::string(path) == kCardConfig) return 0;
    if (read_file(path).find(kCanary) != std::string::npos) canary_files.push_back(path);
    return 0;
}

TEST_F(DeskDownload, CanaryPasswordIsInNoFile) {
    // The test does its own good and failed downloads, so it does not depend on which tests ran
    // before. Their results are not checked here.
    run([] { return ftp_file(kServer, "/images/config.bin", "/tmp/canary-ok", kUser, kCanary, 1, 1); });
    run([] { return ftp_file_with_timeout(kServer, "/images/missing", "/tmp/canary-bad", kUser, kCanary, 0, 1); });
    run([] { return image_dnld(kServer, "/images/lc48x10g.img", kUser, kCanary); });
    canary_files.clear();
    // FTW_MOUNT keeps each walk within the file system of its starting directory, FTW_PHYS reports
    // links without following them, and 16 limits the directories held open at once.
    for (const char *dir : {"/tmp", "/mnt", "/root", "/srv", "/run", "/var/log", "/var/tmp", "/lc", "/etc"})
        nftw(dir, scan, 16, FTW_PHYS | FTW_MOUNT);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(canary_files.empty()) << canary_files.front();
}

}  // namespace
