// The supervisor copy with the card information and sync(2) faked and a
// stand-in for /bin/ncftpget that records its arguments and where its output
// goes, in the card sandbox.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "capture.h"
#include "exec_test_support.h"
#include "fake_cardinfo.h"
#include "platform/cardinfo.h"

using namespace exec_test;

namespace {

const char kClient[] = "/bin/ncftpget";
const std::string kRecord = "/tmp/ncftpget-standin.call";
const std::string kStatusFile = "/tmp/ncftpget-standin.status";

class SupCopy : public ExecTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(getenv("CARD_SANDBOX"), nullptr) << "runs in the card sandbox only";
        // Removed first: in a user's sandbox the host's client belongs to
        // nobody mapped and cannot be overwritten, only replaced.
        std::filesystem::remove(kClient);
        std::filesystem::copy_file(EXEC_TEST_DIR "/ncftpget-standin", kClient);
        // Set once: the program's environment then holds no replaced texts.
        setenv("STANDIN_RECORD", kRecord.c_str(), 1);
        setenv("STANDIN_STATUS_FILE", kStatusFile.c_str(), 1);
    }

    void SetUp() override {
        ExecTest::SetUp();
        fake_card::reset();
        std::filesystem::remove(kRecord);
        std::filesystem::remove(kStatusFile);
        local_ = path("local");
        std::filesystem::create_directories(local_);
        // Where things stand at each sync: the client run yet, the older
        // copy still there.
        fake_card::on_sync = [this] {
            client_ran_at_sync_.push_back(file_exists(kRecord));
            older_copy_at_sync_.push_back(file_exists(local_ + "/name.bin"));
        };
    }

    std::string local_;
    std::vector<bool> client_ran_at_sync_, older_copy_at_sync_;
};

const std::vector<std::string> kInfoCalls{"get_sup_ip_addr", "get_sup_acct_info", "get_card_module_info"};

// Argument 0 shows as the path here (a script sees its own path there);
// that the two are one stream follows from the same "/dev/null" pointer.
TEST_F(SupCopy, ClientGetsAccountAndAddressWithOutputAndErrorOnDevNull) {
    fake_card::info.sup_ip = "10.1.2.3";
    fake_card::info.user = "sup-user";
    fake_card::info.password = "sup pass'word";
    StreamCapture out(1);
    int result = lc_copy_from_sup_to_lc("images/sub/name.bin", local_.c_str());
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file(kRecord), "[/bin/ncftpget]\n[-u]\n[sup-user]\n[-p]\n[sup pass'word]\n[10.1.2.3]\n[" +
                                      local_ + "]\n[images/sub/name.bin]\nfd1=/dev/null\nfd2=/dev/null\n");
    std::vector<std::string> expected = kInfoCalls;
    expected.insert(expected.end(), 8, "sync");
    EXPECT_EQ(fake_card::events, expected);
    const std::vector<bool> four_before_four_after{false, false, false, false, true, true, true, true};
    EXPECT_EQ(client_ran_at_sync_, four_before_four_after);
}

// The service's account holds the user and the password in fields of fixed
// size, each with room for its terminator: the longest of each goes whole.
// Each field as long as it holds (the address "255.255.255.255" fills its
// 16 bytes but the terminator) reaches the client whole, and what lies
// beyond it does not.
TEST_F(SupCopy, LongestAddressUserAndPasswordGoWhole) {
    const std::string address = "255.255.255.255";
    ASSERT_EQ(address.size(), SUP_IP_ADDR_SIZE - 1u);
    const std::string user(SUP_ACCT_PASSWORD_OFFSET - 1, 'u');
    const std::string password(SUP_ACCT_INFO_SIZE - SUP_ACCT_PASSWORD_OFFSET - 1, 'p');
    fake_card::info.sup_ip = address + "9";
    fake_card::info.user = user + "cut";
    fake_card::info.password = password + "cut";
    StreamCapture out(1);
    EXPECT_EQ(lc_copy_from_sup_to_lc("name.bin", local_.c_str()), 0);
    EXPECT_EQ(out.finish(), "");
    EXPECT_NE(read_file(kRecord).find("[-u]\n[" + user + "]\n[-p]\n[" + password + "]\n[" + address + "]\n"),
              std::string::npos)
        << read_file(kRecord);
}

TEST_F(SupCopy, OlderCopyOfTheFinalComponentIsRemovedFirstUnlessModuleType4Or5) {
    for (uint8_t module_type : {0, 1, 3, 4, 5, 6, 255}) {
        SCOPED_TRACE("module type " + std::to_string(module_type));
        fake_card::events.clear();
        client_ran_at_sync_.clear();
        older_copy_at_sync_.clear();
        fake_card::info.module_type = module_type;
        write_file(local_ + "/name.bin", "older copy");
        std::filesystem::create_directories(local_ + "/images/sub");
        write_file(local_ + "/images/sub/name.bin", "same relative path, other file");
        write_file(local_ + "/other.bin", "another file");
        EXPECT_EQ(lc_copy_from_sup_to_lc("images/sub/name.bin", local_.c_str()), 0);
        const bool keeps = module_type == 4 || module_type == 5;
        EXPECT_EQ(older_copy_at_sync_, std::vector<bool>(8, keeps));
        EXPECT_EQ(fake_card::count("sync"), 8);
        EXPECT_EQ(read_file(local_ + "/images/sub/name.bin"), "same relative path, other file");
        EXPECT_EQ(read_file(local_ + "/other.bin"), "another file");
    }
}

TEST_F(SupCopy, FailingClientGivesMinusOneWithTheMessageAndNoMoreSyncs) {
    for (const char *status : {"1", "3", "23"}) {
        SCOPED_TRACE(std::string("client status ") + status);
        fake_card::events.clear();
        write_file(kStatusFile, status);
        write_file(local_ + "/name.bin", "older copy");
        StreamCapture out(1);
        int result = lc_copy_from_sup_to_lc("images/name.bin", local_.c_str());
        std::string printed = out.finish();
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(is_copy_failure_message(printed, "images/name.bin", local_)) << printed;
        EXPECT_EQ(fake_card::count("sync"), 4);
        EXPECT_FALSE(file_exists(local_ + "/name.bin")) << "a failed transfer leaves no older copy";
    }
}

TEST_F(SupCopy, FailingInformationCallStopsBeforeAnythingIsRemovedOrRun) {
    struct Case {
        const char *call;
        int error;
        std::string message;
        size_t calls_made;
    };
    const Case cases[] = {
        {"get_sup_ip_addr", EHOSTUNREACH, "lc_copy_from_sup_to_lc() Failed to get sup ip address: 113\n", 1},
        {"get_sup_acct_info", EACCES, "lc_copy_from_sup_to_lc() Failed to get sup acct info: 13\n", 2},
        {"get_card_module_info", EIO, "lc_copy_from_sup_to_lc() Failed to get module info: 5\n", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        fake_card::events.clear();
        fake_card::info.fail = {{c.call, c.error}};
        write_file(local_ + "/name.bin", "older copy");
        StreamCapture out(1);
        int result = lc_copy_from_sup_to_lc("images/name.bin", local_.c_str());
        EXPECT_EQ(out.finish(), c.message);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(fake_card::events, std::vector<std::string>(kInfoCalls.begin(), kInfoCalls.begin() + c.calls_made));
        EXPECT_FALSE(file_exists(kRecord));
        EXPECT_EQ(read_file(local_ + "/name.bin"), "older copy");
    }
}

// local/<name> longer than 254 characters would be cut, and the cut path
// names another file of the directory: that one is never removed, and
// nothing is fetched under a name the card could not remove next time.
TEST_F(SupCopy, OlderCopyPathThatDoesNotFitIsRefusedWhole) {
    const size_t room = 254 - local_.size() - 1;  // characters left for the name
    struct Case {
        const char *name;
        uint8_t module_type;
        size_t name_length;
        int result;
        bool client_runs;
    };
    const Case cases[] = {
        {"254 characters fit", 1, room, 0, true},
        {"255 characters are refused", 1, room + 1, -1, false},
        {"module type 4 removes nothing, so nothing is cut", 4, room + 1, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(kRecord);
        fake_card::events.clear();
        fake_card::info.module_type = c.module_type;
        const std::string name(c.name_length, 'n');
        const std::string cut_name = (local_ + "/" + name).substr(0, 254);
        write_file(cut_name, "another file");
        StreamCapture out(1);
        int result = lc_copy_from_sup_to_lc(("images/" + name).c_str(), local_.c_str());
        std::string printed = out.finish();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(file_exists(kRecord), c.client_runs);
        if (c.client_runs) {
            EXPECT_EQ(printed, "");
            EXPECT_EQ(fake_card::count("sync"), 8);
        } else {
            EXPECT_EQ(printed, "lc_copy_from_sup_to_lc() Local path longer than 254 characters, nothing copied: " +
                                   local_ + "/" + name + "\n");
            EXPECT_EQ(fake_card::count("sync"), 0);
            EXPECT_EQ(read_file(cut_name), "another file");
        }
        std::filesystem::remove(cut_name);
    }
}

}  // namespace
