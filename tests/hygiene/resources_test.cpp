// Descriptor and child hygiene: every family of the library, called many
// times on its main and its failing paths against the desk's stand-ins,
// leaves the process holding exactly the descriptors it held before, and no
// child behind to reap.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desk_consumer.h"
#include "lcutil/lcutil.h"
#include "process_snapshot.h"
#include "zel_sim.h"
#include "test_kit.h"

namespace {

constexpr int kRounds = 10;
constexpr uint32_t kOpAnswered = 5101;    // the consumer answers with status 0
constexpr uint32_t kOpRefused = 5102;     // ... with status 5
constexpr uint32_t kOpUnanswered = 5103;  // ... not at all
constexpr uint32_t kOpNobody = 5104;      // no consumer
constexpr uint32_t kOpTimeZone = 3102;
constexpr char kKeepAlivePipe[] = "/.procmgr_pipes/procmgr_child.7";
// The desk's supervisor account (sim/rootfs/etc/card-sim.conf).
constexpr char kSupUser[] = "lcftp";
constexpr char kSupPassword[] = "desk-supervisor";

using lcutil_test::describe;
using lcutil_test::open_descriptors;

// The consumer of the three consumer opcodes: status 5 for the refused one,
// no answer for the unanswered one, 0 for the other.
bool answer_by_opcode(uint32_t opcode, uint32_t *status) {
    *status = opcode == kOpRefused ? 5 : 0;
    return opcode != kOpUnanswered;
}

void ignore_trace(char *) {}

class ResourceHygiene : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!getenv("CARD_SANDBOX")) return;
        setenv("ZEL_SIM_RECV_TIMEOUT_MS", "30", 1);
        setenv("SYSLOG_SIM_LOG", "/tmp/hygiene-relay.log", 1);
        ftp_server_.start();
        mkdir("/srv/sup/images", 0755);
        write_file("/srv/sup/hygiene.bin", std::string(4096, 'h'));
        write_file("/srv/sup/images/lc.img", std::string(8192, 'i'));
        mkdir("/tmp/hygiene", 0755);
        write_file("/tmp/hygiene/script.sh", "echo from the script\nexit 3\n");
        mkfifo(kKeepAlivePipe, 0600);
    }
    static void TearDownTestSuite() {
        ftp_server_.stop();
    }

    void SetUp() override {
        if (!getenv("CARD_SANDBOX")) GTEST_SKIP() << "runs inside sim/sandbox/card-sandbox";
        ASSERT_TRUE(ftp_server_.up()) << "the desk FTP server did not start";
        // The process manager's end of the keep-alive pipe, read as it fills.
        pipe_reader_ = open(kKeepAlivePipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(pipe_reader_, 0);
        caller_ = zel_bind(2, -1, nullptr, "hygiene caller");
        ASSERT_GE(caller_, 0);
        ASSERT_TRUE(consumer_.ready());
    }
    void TearDown() override {
        if (caller_ >= 0) zel_unbind(caller_, 0);
        if (pipe_reader_ >= 0) close(pipe_reader_);
    }

    // Drains every message waiting on a handle.
    static void drain(int32_t handle) {
        zel_msg msg;
        while (zel_sim_recv_for(handle, &msg, 0, 0) == 0) zel_drop(handle, &msg);
    }

    void process_manager(int round) {
        // Every other round a process manager is bound, so the requests are
        // delivered; otherwise each send fails.
        const int32_t pm = round % 2 == 0 ? zel_sim_bind_at(kPmNode, kPmSap, "hygiene pm") : -1;
        proc_mgr_zel_shutdown_pm();
        proc_mgr_zel_partial_stop();
        proc_mgr_zel_partial_start();
        proc_mgr_zel_hb_on(0xFFFFFFFFu);
        proc_mgr_zel_hb_off(1);
        proc_mgr_zel_start_app("/lc/ulon/bin/fwd", 16);
        proc_mgr_zel_stop_app("/lc/ulon/bin/fwd", 16);
        proc_mgr_zel_start_ent("/lc/ulon/bin/fwd", 16);
        proc_mgr_zel_stop_ent("/lc/ulon/bin/fwd", 16);
        proc_mgr_zel_load_conf("/lc/ulon/conf", 13);
        EXPECT_EQ(proc_mgr_zel_unload_conf("/lc/ulon/conf", 13), -1);
        EXPECT_EQ(proc_mgr_zel_start_app(nullptr, 4), -1);
        EXPECT_EQ(proc_mgr_zel_start_app("/lc/ulon/bin/fwd", 64), -1);
        if (pm >= 0) {
            drain(pm);
            zel_unbind(pm, 0);
        }

        // Keep-alive: the pipe stays open by design once opened; records are
        // read off so that the pipe never fills.
        EXPECT_EQ(proc_send_keep_alive(7, round), 0);
        char records[4096];
        while (read(pipe_reader_, records, sizeof records) > 0) {
        }

        // Time zone: a time-zone message is consumed, any other stays ours.
        proc_mgr_process_message_init(caller_);
        zel_addr self;
        ASSERT_EQ(zel_sim_handle_addr(caller_, &self), 0);
        for (uint32_t opcode : {kOpTimeZone, kOpNobody}) {
            ASSERT_GE(zel_send(caller_, &self, opcode, "UTC", 4, nullptr, 0, 0), 0);
            zel_msg msg;
            ASSERT_EQ(zel_sim_recv_for(caller_, &msg, 0, 1000), 0);
            if (proc_mgr_process_message(caller_, &msg) != 0) zel_drop(caller_, &msg);
        }

        // One request to every consumer: answered, refused, unanswered, and
        // with no consumer at all.
        const char request[] = "refresh";
        for (uint32_t opcode : {kOpAnswered, kOpRefused, kOpUnanswered, kOpNobody}) {
            uint32_t status = 0;
            zel_multi_sap_notify(caller_, opcode, request, sizeof request, 1, &status);
        }
        drain(caller_);
    }

    static void exec_family() {
        const char *out = "/tmp/hygiene/out.log";
        EXPECT_EQ(execute_cmd_debug("/bin/true", stdin, stdout, stderr, ignore_trace), 0);
        EXPECT_EQ(execute_cmd_with_io_debug("/bin/echo two words", nullptr, out, out, ignore_trace), 0);
        EXPECT_EQ(execute_cmd_with_io_debug("/bin/cat", "/tmp/hygiene/script.sh", out, "/tmp/hygiene/err.log", nullptr), 0);
        EXPECT_EQ(execute_cmd_with_io_debug("/bin/cat", "/tmp/hygiene/missing", out, out, nullptr), -1);
        EXPECT_EQ(execute_cmd_with_io_debug("/bin/true", out, "/no/such/dir/out", nullptr, nullptr), -1);
        EXPECT_EQ(execute_cmd_with_io_debug("/bin/true", out, out, "/no/such/dir/err", nullptr), -1);
        EXPECT_EQ(execute_cmd_debug("a b c d e f g h i j k l m n o p", stdin, stdout, stderr, nullptr), 0);
        char *missing[] = {const_cast<char *>("missing"), nullptr};
        EXPECT_EQ(execute_cmd_argv_debug("/no/such/program", missing, stdin, stdout, stderr, nullptr), ENOENT);
        char *killed[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("kill -9 $$"),
                          nullptr};
        EXPECT_EQ(execute_cmd_argv_with_io_debug("/bin/sh", killed, nullptr, out, out, ignore_trace), -1);

        FILE *sink = fopen("/dev/null", "w");
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(cat_file(out, sink), 0);
        EXPECT_EQ(cat_file("/tmp/hygiene/missing", sink), -1);
        fclose(sink);

        EXPECT_EQ(display_hdr("script", "/tmp/hygiene/header.log"), 0);
        EXPECT_EQ(display_hdr("script", "/no/such/dir/header.log"), -1);
        EXPECT_EQ(lc_run_script("/tmp/hygiene/script.sh", "/tmp/hygiene/script.log"), 0);
        EXPECT_EQ(lc_run_script("/tmp/hygiene/script.sh", "/no/such/dir/script.log"), 0);
        EXPECT_EQ(lc_run_script(nullptr, nullptr), 0);  // this card's pre-reset script

        EXPECT_EQ(lc_copy_from_sup_to_lc("hygiene.bin", "/tmp/hygiene"), 0);
        EXPECT_EQ(lc_copy_from_sup_to_lc("no-such-file.bin", "/tmp/hygiene"), -1);
    }

    static void download_family(int round) {
        const int verbose = round % 2;
        EXPECT_EQ(ftp_file("127.0.0.1", "hygiene.bin", "/tmp/hygiene/f.bin", kSupUser, kSupPassword, 1, verbose), 0);
        EXPECT_NE(ftp_file("127.0.0.1", "missing.bin", "/tmp/hygiene/m.bin", kSupUser, kSupPassword, 0, verbose), 0);
        EXPECT_EQ(ftp_file_with_timeout("127.0.0.1", "hygiene.bin", "/tmp/hygiene/f.bin", kSupUser, kSupPassword,
                                        0, verbose),
                  0);
        EXPECT_EQ(image_dnld("127.0.0.1", "images/lc.img", kSupUser, kSupPassword), 0);
        EXPECT_NE(image_dnld("127.0.0.1", "images/missing.img", kSupUser, kSupPassword), 0);
    }

    static void version_family() {
        sw_ver_t a, b;
        EXPECT_EQ(parse_sw_ver("4.0(1a)P2", &a), 0);
        EXPECT_EQ(parse_sw_ver("4.0(2)", &b), 0);
        EXPECT_LT(compare_sw_ver(&a, &b), 0);
        EXPECT_EQ(parse_sw_ver("4.0", &b), -1);
        const hitless_rev_entry_t table[] = {{1, "4.0(1)", 0}, {2, "4.0(2)", 0}, {3, "4.1(1)", 0}};
        EXPECT_EQ(get_hitless_rev("4.0(3)", table, 3), &table[1]);
        EXPECT_EQ(dev_get_hitless_rev("3.9(9)", table, 3), nullptr);
    }

    static void util_family() {
        int major = -1;
        // Without the host's root (a user's sandbox) mknod fails; the call
        // still runs for what it opens.
        const bool nodes_allowed = mknod("/dev/.hygiene-probe", S_IFCHR | 0600, makedev(1, 3)) == 0;
        unlink("/dev/.hygiene-probe");
        EXPECT_EQ(make_device_node("mem", &major, S_IFCHR, 3), nodes_allowed ? 0 : -1);
        EXPECT_EQ(major, 1);
        EXPECT_EQ(make_device_node("no_such_driver", &major, S_IFCHR, 1), 0);
        const char *const names[] = {"zero", "one"};
        EXPECT_STREQ(lc_enum_string_linear_search(names, 2, 1), "one");
        const lc_enum_string_t pairs[] = {{"low", 1}, {"high", 9}};
        EXPECT_STREQ(lc_enum_string_binary_search(pairs, 2, 9), "high");
        // The desk's maps: type 1, and id 1 of the port block (selector 2),
        // value 3.
        EXPECT_STREQ(get_err_type_str(1), "Parity error");
        EXPECT_STREQ(deverrcode_to_str(0x00100203u), "MAC rx FIFO overflow");
        uint32_t number = 0;
        EXPECT_EQ(ascii2num("0x1F", 16, &number, 0), 2);
        EXPECT_EQ(ascii2num("12a", 10, &number, 0), -1);
        unsigned char bytes[2];
        EXPECT_EQ(str2hex("abCD", bytes, 2), 0);
        EXPECT_EQ(str2hex("1g", bytes, 1), -1);
        char ports[144];
        EXPECT_EQ(get_port_num_string_from_bit_map(0xBull, ports), 6);
        int start = 0, remaining = 0;
        get_next_time_out_value(10, &start, &remaining);
        EXPECT_EQ(get_next_time_out_value(10, nullptr, &remaining), 0);
    }

    void every_family(int round) {
        process_manager(round);
        exec_family();
        download_family(round);
        version_family();
        util_family();
    }

    static DeskFtpServer ftp_server_;
    int pipe_reader_ = -1;
    int32_t caller_ = -1;
    lcutil_test::DeskConsumer consumer_{"hygiene consumer", {kOpAnswered, kOpRefused, kOpUnanswered}, answer_by_opcode};
};

DeskFtpServer ResourceHygiene::ftp_server_;

TEST_F(ResourceHygiene, EveryFamilyLeavesNoDescriptorAndNoChildBehind) {
    // The first round opens what stays open by design: the keep-alive pipe,
    // the stand-ins' own descriptors.
    every_family(0);
    const std::map<int, std::string> before = open_descriptors();

    for (int round = 1; round <= kRounds; ++round) every_family(round);

    const std::map<int, std::string> after = open_descriptors();
    EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
    int status = 0;
    // __WALL: a child without exit signal (the exec family's intermediate)
    // left behind counts too.
    const pid_t left = waitpid(-1, &status, WNOHANG | __WALL);
    EXPECT_EQ(left, -1) << "an unreaped child: " << left;
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
