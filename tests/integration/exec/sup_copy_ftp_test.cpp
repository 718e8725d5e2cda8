// The supervisor copy against the desk's supervisor: the card information
// stand-in answers the address and account, the real /bin/ncftpget talks
// to vsftpd on loopback, all inside the card sandbox. The account's
// password is a canary that must show in no output of the library and in
// no file but the card information's own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "capture.h"
#include "test_kit.h"
#include "exec_test_support.h"

using namespace exec_test;
namespace fs = std::filesystem;

namespace {

const std::string kConfigDir = "/tmp/lcutil-card-config";
// Made at run time, so that neither this source nor the test program holds
// it.
const std::string kCanary = [] {
    std::random_device random;
    char text[40];
    snprintf(text, sizeof text, "Canary-%08x-%08x", random(), random());
    return std::string(text);
}();
const std::string kSupFiles = "/srv/sup";

// The card information, as the stand-in reads it: the desk's card with the
// canary account, and whatever a test changes.
std::string write_config(const std::string &name, const std::string &password, int module_type) {
    const std::string path = kConfigDir + "/" + name + ".conf";
    write_file(path, "slot_id = 3\nsw_card_id = 0x0201\nsw_card_name = lc48x10g\nsup_ip_addr = 127.0.0.1\n"
                     "sup_user = lcftp\nsup_password = " + password + "\nmodule_type = " +
                         std::to_string(module_type) + "\nnet_boot = 0\n");
    return path;
}

// The supervisor's FTP server for the whole program, with the canary
// account.
class DeskSupervisor : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NE(getenv("CARD_SANDBOX"), nullptr) << "runs in the card sandbox only";
        fs::create_directories(kConfigDir);
        setenv("CARD_SIM_CONFIG", write_config("canary", kCanary, 1).c_str(), 1);
        ASSERT_TRUE(server_.start());
    }
    void TearDown() override { EXPECT_TRUE(server_.stop()); }

private:
    DeskFtpServer server_;
};

const auto *const desk_supervisor = ::testing::AddGlobalTestEnvironment(new DeskSupervisor);

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// One call with its standard output and error captured.
struct Copy {
    int result;
    std::string out, err;
};

Copy copy(const std::string &remote, const std::string &local) {
    StreamCapture out(1), err(2);
    int result = lc_copy_from_sup_to_lc(remote.c_str(), local.c_str());
    std::string err_text = err.finish();
    return {result, out.finish(), err_text};
}

class SupCopyFtp : public ExecTest {
protected:
    void SetUp() override {
        ExecTest::SetUp();
        base_config_ = getenv("CARD_SIM_CONFIG");
        local_ = path("local");
        fs::create_directories(local_);
    }
    void TearDown() override {
        setenv("CARD_SIM_CONFIG", base_config_.c_str(), 1);
        ExecTest::TearDown();
    }

    // A file on the supervisor, as "remote" relative to the account's root.
    std::string supervisor_file(const std::string &remote, const std::string &contents) {
        const std::string path = kSupFiles + "/" + remote;
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, contents);
        return contents;
    }

    std::string base_config_, local_;
};

TEST_F(SupCopyFtp, FetchesTheFileByteForByte) {
    const std::string image = supervisor_file("images/lc48x10g.bin", random_bytes(300 * 1024 + 17, 1));
    Copy c = copy("images/lc48x10g.bin", local_);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    EXPECT_TRUE(read_file(local_ + "/lc48x10g.bin") == image) << "the fetched file differs";
}

// Only local/<final component> is the older copy: a file at the remote
// name's relative path under local is another file. Removed first, the
// older copy cannot be resumed into the new one.
TEST_F(SupCopyFtp, RemoteNameWithDirectoriesReplacesOnlyTheFinalComponent) {
    const std::string image = supervisor_file("dir/sub/name.bin", random_bytes(64 * 1024, 2));
    write_file(local_ + "/name.bin", random_bytes(1000, 3));
    fs::create_directories(local_ + "/dir/sub");
    write_file(local_ + "/dir/sub/name.bin", "not the older copy");
    Copy c = copy("dir/sub/name.bin", local_);
    EXPECT_EQ(c.result, 0) << c.out;
    EXPECT_TRUE(read_file(local_ + "/name.bin") == image) << "the older copy was not removed first";
    EXPECT_EQ(read_file(local_ + "/dir/sub/name.bin"), "not the older copy");
}

// A password the supervisor refuses fails the transfer: -1 and the
// message; the older copy is gone unless the module type keeps it.
TEST_F(SupCopyFtp, RefusedLoginFailsAndKeepsTheOlderCopyOnlyForModuleTypes4And5) {
    supervisor_file("images/d.bin", "newer copy");
    for (int module_type : {1, 4, 5}) {
        SCOPED_TRACE("module type " + std::to_string(module_type));
        setenv("CARD_SIM_CONFIG", write_config("refused", "not-the-password", module_type).c_str(), 1);
        write_file(local_ + "/d.bin", "older copy");
        Copy c = copy("images/d.bin", local_);
        EXPECT_EQ(c.result, -1);
        EXPECT_TRUE(is_copy_failure_message(c.out, "images/d.bin", local_)) << c.out;
        EXPECT_EQ(c.out.find("not-the-password"), std::string::npos);
        const bool keeps = module_type == 4 || module_type == 5;
        EXPECT_EQ(read_file(local_ + "/d.bin"), keeps ? "older copy" : "");
        EXPECT_EQ(file_exists(local_ + "/d.bin"), keeps);
    }
}

TEST_F(SupCopyFtp, ModuleTypes4And5FetchToo) {
    const std::string image = supervisor_file("images/b.bin", random_bytes(4096, 4));
    for (int module_type : {4, 5}) {
        SCOPED_TRACE("module type " + std::to_string(module_type));
        setenv("CARD_SIM_CONFIG", write_config("module", kCanary, module_type).c_str(), 1);
        fs::remove(local_ + "/b.bin");
        Copy c = copy("images/b.bin", local_);
        EXPECT_EQ(c.result, 0) << c.out;
        EXPECT_TRUE(read_file(local_ + "/b.bin") == image);
    }
}

// Every file the sandbox's writable trees hold, but the card information.
std::vector<std::string> files_holding(const std::string &needle) {
    std::vector<std::string> found;
    for (const char *top : {"/tmp", "/mnt", "/lc", "/root", "/srv", "/dev/shm"}) {
        if (!fs::exists(top)) continue;
        for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied);
             it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_regular_file() || it->path().string().rfind(kConfigDir, 0) == 0) continue;
            if (read_file(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
        }
    }
    return found;
}

TEST_F(SupCopyFtp, CanaryPasswordShowsInNoOutputAndNoFile) {
    supervisor_file("images/c.bin", random_bytes(2048, 5));
    const Copy calls[] = {
        copy("images/c.bin", local_),
        copy("images/not-there.bin", local_),
        copy("images/" + std::string(300, 'x'), local_),
    };
    EXPECT_EQ(calls[0].result, 0);
    EXPECT_EQ(calls[1].result, -1);
    EXPECT_EQ(calls[2].result, -1);
    for (const Copy &c : calls) {
        EXPECT_EQ(c.out.find(kCanary), std::string::npos) << c.out;
        EXPECT_EQ(c.err.find(kCanary), std::string::npos) << c.err;
    }
    EXPECT_EQ(files_holding(kCanary), std::vector<std::string>{});
}

}  // namespace
