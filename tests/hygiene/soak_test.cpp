// Soak: every family called SOAK_CALLS times (10,000 on the desk's own CPU,
// 100 under the emulator and the memory checker) on its successful and its
// failing paths, those that start children both with SIGCHLD at its
// default and caught, after which the process holds what it held before: the
// same descriptors, no child, and, where the heap is glibc's (not under a
// sanitizer or the memory checker), as many live heap blocks (counted by
// the benchmarks' allocation counter) and as much mapped address space.
// The calls that make a transfer from the desk FTP server take some 80 ms
// each; they run SOAK_TRANSFERS times in every configuration.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "desk_consumer.h"
#include "lcutil/lcutil.h"
#include "process_snapshot.h"
#include "sigchld_setups.h"
#include "test_kit.h"
#include "zel_sim.h"
#if SOAK_GLIBC_HEAP
#include "alloc_counter.h"
#endif

// The library's storage syncs (after a script, around a copy, after a
// download) flush every file system of the machine, so that their cost is
// whatever else the machine is writing, and they hold nothing: here they
// return at once. The unit tests check their number and order, and the
// integration tests make them for real.
extern "C" void sync() {}

namespace {

constexpr int kCalls = SOAK_CALLS;
constexpr int kTransfers = SOAK_TRANSFERS;
constexpr uint32_t kOpAnswered = 5401;
constexpr uint32_t kOpRefused = 5402;
// No consumer registers for this opcode. It also serves offer_message as a message that the
// time-zone handling must leave alone.
constexpr uint32_t kOpNobody = 5404;
constexpr uint32_t kOpTimeZone = 3102;
// The suffix must match the child number given to proc_send_keep_alive, 11 in
// process_manager_calls.
constexpr char kKeepAlivePipe[] = "/.procmgr_pipes/procmgr_child.11";
constexpr char kSupUser[] = "lcftp";
constexpr char kSupPassword[] = "desk-supervisor";

void ignore_signal(int) {}

// One call of a family and the result it must give.
struct Call {
    const char *name;
    // Where a function returns a pointer or a failure code that is not fixed, the lambda reduces
    // the outcome to 0 or 1, so that one integer comparison serves the whole list.
    int expected;
    std::function<int()> run;
};

// The consumer's answers: status 5 for the refused opcode, 0 for the other.
bool refuse_one(uint32_t opcode, uint32_t *status) {
    *status = opcode == kOpRefused ? 5 : 0;
    // True lets the reply go out. Both registered opcodes are answered, so the refused one differs
    // only in its status.
    return true;
}

// Where a sanitizer or the memory checker owns the heap (asan, tsan,
// memcheck), the counter cannot see its blocks and its allocator maps and
// unmaps as it needs: there the blocks and mappings are not compared, and
// the sanitizer's or checker's own leak check covers the heap. The native
// build compares them, and the fault-injection harness counts the blocks
// of every run.
constexpr bool kCountsHeap = SOAK_GLIBC_HEAP != 0;

uint64_t live_heap_blocks() {
#if SOAK_GLIBC_HEAP
    return bench::alloc_counts().live();
#else
    // This zero is no measurement. kCountsHeap is false in the same builds, so the test does not
    // compare it.
    return 0;
#endif
}

class Soak : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!getenv("CARD_SANDBOX")) return;
        setenv("SYSLOG_SIM_LOG", "/tmp/soak-relay.log", 1);
        ftp_server_.start();
        mkdir("/srv/sup/images", 0755);
        write_file("/srv/sup/soak.bin", std::string(2048, 's'));
        write_file("/srv/sup/images/lc.img", std::string(4096, 'i'));
        mkdir("/tmp/soak", 0755);
        write_file("/tmp/soak/input.txt", "input of the child\n");
        write_file("/tmp/soak/script.sh", "echo from the script\n");
        mkfifo(kKeepAlivePipe, 0600);
    }
    static void TearDownTestSuite() {
        ftp_server_.stop();
    }

    void SetUp() override {
        if (!getenv("CARD_SANDBOX")) GTEST_SKIP() << "runs inside sim/sandbox/card-sandbox";
        ASSERT_TRUE(ftp_server_.up()) << "the desk FTP server did not start";
        pipe_reader_ = open(kKeepAlivePipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(pipe_reader_, 0);
        caller_ = zel_bind(2, -1, nullptr, "soak caller");
        ASSERT_GE(caller_, 0);
        pm_ = zel_sim_bind_at(kPmNode, kPmSap, "soak pm");
        ASSERT_GE(pm_, 0);
    }
    void TearDown() override {
        if (pm_ >= 0) zel_unbind(pm_, 0);
        if (caller_ >= 0) zel_unbind(caller_, 0);
        if (pipe_reader_ >= 0) close(pipe_reader_);
    }

    // The zero timeout ends the loop as soon as nothing is waiting. Each message received is
    // dropped before the next is taken, so draining holds on to none.
    static void drain(int32_t handle) {
        zel_msg msg;
        while (zel_sim_recv_for(handle, &msg, 0, 0) == 0) zel_drop(handle, &msg);
    }

    // times calls, round after round over the list; the wrong results of
    // each call are counted, the first one kept.
    void call_round_robin(const char *family, const std::vector<Call> &calls, int times) {
        // These vectors run parallel to calls, by index. The list must not be empty, or the
        // remainder below would divide by zero.
        std::vector<int> wrong(calls.size(), 0);
        std::vector<int> first_wrong(calls.size(), 0);
        for (int i = 0; i < times; ++i) {
            // With 64 calls over 20 entries, i = 60 to 63 give entries 0 to 3, so the first four
            // run four times and the others three times.
            const size_t which = static_cast<size_t>(i) % calls.size();
            const int result = calls[which].run();
            // The count goes up only for a wrong result, because && stops at a right one. The old
            // count is 0 just once, so later wrong results do not replace the first.
            if (result != calls[which].expected && wrong[which]++ == 0) first_wrong[which] = result;
            housekeeping();
        }
        for (size_t c = 0; c < calls.size(); ++c) {
            if (wrong[c] == 0) continue;
            // Failures are stored as text because standard output points at /dev/null while the
            // calls run. An entry reads like "download: image_dnld (net-boot query fails) gave 5,
            // not 19, 3 times".
            findings_.push_back(std::string(family) + ": " + calls[c].name + " gave " + std::to_string(first_wrong[c]) +
                                ", not " + std::to_string(calls[c].expected) + ", " + std::to_string(wrong[c]) + " times");
        }
    }

    // The peers' side after every call: the process manager's messages and
    // the pipe's records are taken off, so that no queue fills.
    void housekeeping() {
        drain(pm_);
        // A message left on the caller's handle could otherwise be picked up by the next
        // offer_message in place of its own.
        drain(caller_);
        char records[4096];
        while (read(pipe_reader_, records, sizeof records) > 0) {
        }
    }

    // The lengths leave out the terminator: 16 for "/lc/ulon/bin/fwd", 13 for "/lc/ulon/conf". The
    // too-long case claims 64 for a literal of 17 bytes, so it counts on a refusal by length
    // before the path is copied. A refused notification returns the SAP of the refusing consumer,
    // a positive number, which the list reduces to 0. Some lambdas capture this, so the list must
    // not outlive the fixture.
    std::vector<Call> process_manager_calls() {
        return {
            {"proc_mgr_zel_shutdown_pm", 0, [] { return proc_mgr_zel_shutdown_pm(); }},
            {"proc_mgr_zel_partial_stop", 0, [] { return proc_mgr_zel_partial_stop(); }},
            {"proc_mgr_zel_partial_start", 0, [] { return proc_mgr_zel_partial_start(); }},
            {"proc_mgr_zel_hb_on", 0, [] { return proc_mgr_zel_hb_on(0xFFFFFFFFu); }},
            {"proc_mgr_zel_hb_off", 0, [] { return proc_mgr_zel_hb_off(1); }},
            {"proc_mgr_zel_start_app", 0, [] { return proc_mgr_zel_start_app("/lc/ulon/bin/fwd", 16); }},
            {"proc_mgr_zel_stop_app", 0, [] { return proc_mgr_zel_stop_app("/lc/ulon/bin/fwd", 16); }},
            {"proc_mgr_zel_start_ent", 0, [] { return proc_mgr_zel_start_ent("/lc/ulon/bin/fwd", 16); }},
            {"proc_mgr_zel_stop_ent", 0, [] { return proc_mgr_zel_stop_ent("/lc/ulon/bin/fwd", 16); }},
            {"proc_mgr_zel_load_conf", 0, [] { return proc_mgr_zel_load_conf("/lc/ulon/conf", 13); }},
            {"proc_mgr_zel_unload_conf (unsupported)", -1, [] { return proc_mgr_zel_unload_conf("/lc/ulon/conf", 13); }},
            {"proc_mgr_zel_start_app (no path)", -1, [] { return proc_mgr_zel_start_app(nullptr, 4); }},
            {"proc_mgr_zel_start_app (too long)", -1, [] { return proc_mgr_zel_start_app("/lc/ulon/bin/fwd", 64); }},
            {"proc_send_keep_alive", 0, [] { return proc_send_keep_alive(11, 1); }},
            {"proc_mgr_process_message_init", 0, [this] { return proc_mgr_process_message_init(caller_); }},
            {"proc_mgr_process_message (time zone)", 0, [this] { return offer_message(kOpTimeZone); }},
            {"proc_mgr_process_message (other opcode)", -1, [this] { return offer_message(kOpNobody); }},
            {"zel_multi_sap_notify (answered)", 0, [this] { return notify(kOpAnswered); }},
            {"zel_multi_sap_notify (refused)", 0, [this] { return notify(kOpRefused) > 0 ? 0 : -1; }},
            {"zel_multi_sap_notify (no consumer)", 0, [this] { return notify(kOpNobody); }},
        };
    }

    // The caller sends the message to its own address and receives it back, so the library gets a
    // genuine received message. The codes -100 to -102 differ from the expected 0 and -1, so a
    // finding shows which preparing step failed.
    int offer_message(uint32_t opcode) {
        zel_addr self;
        if (zel_sim_handle_addr(caller_, &self) != 0) return -100;
        if (zel_send(caller_, &self, opcode, "UTC", 4, nullptr, 0, 0) < 0) return -101;
        zel_msg msg;
        if (zel_sim_recv_for(caller_, &msg, 0, 1000) != 0) return -102;
        // On 0 the library has consumed the message, and dropping it here as well would release it
        // twice.
        const int result = proc_mgr_process_message(caller_, &msg);
        if (result != 0) zel_drop(caller_, &msg);  // not a time-zone message: still ours
        return result;
    }

    // The length 8 is the seven letters of "refresh" and the terminator. The status is not
    // compared, but the headers do not allow a null pointer for it.
    int notify(uint32_t opcode) {
        uint32_t status = 0;
        return zel_multi_sap_notify(caller_, opcode, "refresh", 8, 3, &status);
    }

    // A program that does not exist gives ENOENT as a positive result, while a redirection file
    // that cannot be opened gives -1, so the two failures stay distinguishable.
    static std::vector<Call> exec_calls() {
        // The argument vectors take pointers to non-const char, hence arrays rather than literals.
        // Each vector ends with a null pointer, which marks the end of the arguments.
        static char true_path[] = "/bin/true", missing_path[] = "/no/such/program";
        static char *true_argv[] = {true_path, nullptr};
        static char *missing_argv[] = {missing_path, nullptr};
        // The path has 265 characters, 5 for "/tmp/" and 260 more. It is refused for its length,
        // so this copy sits with the quick calls and not with the transfers.
        static const std::string long_dir = "/tmp/" + std::string(260, 'd');
        return {
            {"execute_cmd_argv_debug", 0,
             [] { return execute_cmd_argv_debug(true_path, true_argv, stdin, stdout, stderr, nullptr); }},
            {"execute_cmd_argv_debug (no such program)", ENOENT,
             [] { return execute_cmd_argv_debug(missing_path, missing_argv, stdin, stdout, stderr, nullptr); }},
            {"execute_cmd_debug", 0, [] { return execute_cmd_debug("/bin/true two words", stdin, stdout, stderr, nullptr); }},
            {"execute_cmd_debug (16 words)", 0,
             [] { return execute_cmd_debug("a b c d e f g h i j k l m n o p", stdin, stdout, stderr, nullptr); }},
            {"execute_cmd_with_io_debug", 0,
             [] { return execute_cmd_with_io_debug("/bin/cat", "/tmp/soak/input.txt", "/tmp/soak/out.log", "/tmp/soak/out.log", nullptr); }},
            {"execute_cmd_argv_with_io_debug (no input)", -1,
             [] { return execute_cmd_argv_with_io_debug(true_path, true_argv, "/tmp/soak/missing", nullptr, nullptr, nullptr); }},
            {"execute_cmd_with_io_debug (no output folder)", -1,
             [] { return execute_cmd_with_io_debug("/bin/true", nullptr, "/no/such/dir/out", nullptr, nullptr); }},
            {"cat_file", 0, [] { return cat_to_null("/tmp/soak/input.txt"); }},
            {"cat_file (missing)", -1, [] { return cat_to_null("/tmp/soak/missing"); }},
            {"display_hdr", 0, [] { return display_hdr("script", "/tmp/soak/header.log"); }},
            {"display_hdr (no folder)", -1, [] { return display_hdr("script", "/no/such/dir/header.log"); }},
            {"lc_run_script", 0, [] { return lc_run_script("/tmp/soak/script.sh", "/tmp/soak/script.log"); }},
            {"lc_copy_from_sup_to_lc (local path too long)", -1,
             [] { return lc_copy_from_sup_to_lc("soak.bin", long_dir.c_str()); }},
        };
    }

    // The sink is opened and closed within the call, so a descriptor or block that remains belongs
    // to cat_file. The code -100 keeps a missing sink apart from the -1 expected for a missing
    // input.
    static int cat_to_null(const char *path) {
        FILE *sink = fopen("/dev/null", "w");
        if (sink == nullptr) return -100;
        const int result = cat_file(path, sink);
        fclose(sink);
        return result;
    }

    // These downloads fail before any transfer, so they can run as often as the local calls. The
    // first two do so because of a 300-character remote name.
    static std::vector<Call> download_calls() {
        static const std::string long_name(300, 'n');
        return {
            {"ftp_file (line too long)", -1,
             [] { return ftp_file("127.0.0.1", long_name.c_str(), "/tmp/soak/f.bin", kSupUser, kSupPassword, 0, 1); }},
            {"ftp_file_with_timeout (line too long)", -1,
             [] { return ftp_file_with_timeout("127.0.0.1", long_name.c_str(), "/tmp/soak/f.bin", kSupUser, kSupPassword, 0, 0); }},
            {"image_dnld (net-boot query fails)", 19, [] {
                 // The variable makes the net-boot query fail with 19, which image_dnld must hand
                 // back unchanged. It is removed before returning, or the image_dnld entries in
                 // transfer_calls would fail the same way.
                 setenv("CARD_SIM_FAIL", "card_is_net_boot_mode=19", 1);
                 const int result = image_dnld("127.0.0.1", "images/lc.img", kSupUser, kSupPassword);
                 unsetenv("CARD_SIM_FAIL");
                 return result;
             }},
        };
    }

    // A missing file gives ftp_file and image_dnld some nonzero result, reduced here to 1, whereas
    // lc_copy_from_sup_to_lc must give exactly -1. The list has seven entries, the number of
    // transfers in the test's first round; keep the two in step.
    static std::vector<Call> transfer_calls() {
        return {
            {"ftp_file", 0, [] { return ftp_file("127.0.0.1", "soak.bin", "/tmp/soak/f.bin", kSupUser, kSupPassword, 1, 0); }},
            {"ftp_file (missing on the server)", 1,
             [] { return ftp_file("127.0.0.1", "missing.bin", "/tmp/soak/m.bin", kSupUser, kSupPassword, 0, 1) != 0 ? 1 : 0; }},
            {"ftp_file_with_timeout", 0,
             [] { return ftp_file_with_timeout("127.0.0.1", "soak.bin", "/tmp/soak/f.bin", kSupUser, kSupPassword, 0, 1); }},
            {"image_dnld", 0, [] { return image_dnld("127.0.0.1", "images/lc.img", kSupUser, kSupPassword); }},
            {"image_dnld (missing on the server)", 1,
             [] { return image_dnld("127.0.0.1", "images/missing.img", kSupUser, kSupPassword) != 0 ? 1 : 0; }},
            {"lc_copy_from_sup_to_lc", 0, [] { return lc_copy_from_sup_to_lc("soak.bin", "/tmp/soak"); }},
            {"lc_copy_from_sup_to_lc (missing on the server)", -1, [] { return lc_copy_from_sup_to_lc("missing.bin", "/tmp/soak"); }},
        };
    }

    static std::vector<Call> version_calls() {
        // The entries are in ascending version order. 4.0(3) lies between 4.0(2) and 4.1(1), so
        // the lookup gives the second entry; 3.9(9) lies before the first, so it gives null. The
        // results are compared as addresses within this table.
        static const hitless_rev_entry_t table[] = {{1, "4.0(1)", 0}, {2, "4.0(2)", 0}, {3, "4.1(1)", 0}};
        return {
            {"parse_sw_ver", 0, [] { sw_ver_t v; return parse_sw_ver("4.0(1a)P2", &v); }},
            {"parse_sw_ver (refused)", -1, [] { sw_ver_t v; return parse_sw_ver("4.0", &v); }},
            {"compare_sw_ver", 1, [] {
                 sw_ver_t a, b;
                 parse_sw_ver("4.0(1a)P2", &a);
                 parse_sw_ver("4.0(2)", &b);
                 // The versions agree on 4.0, and maintenance number 1 is below 2, so the first is
                 // lower whatever its letter and patch. Only the sign of the result counts.
                 return compare_sw_ver(&a, &b) < 0 ? 1 : 0;
             }},
            {"get_hitless_rev", 1, [] { return get_hitless_rev("4.0(3)", table, 3) == &table[1] ? 1 : 0; }},
            {"dev_get_hitless_rev (before the first)", 1, [] { return dev_get_hitless_rev("3.9(9)", table, 3) == nullptr ? 1 : 0; }},
        };
    }

    // Without the host's root (a user's sandbox) mknod fails, and so does
    // the call that makes nodes.
    static bool nodes_allowed() {
        // The probe runs once, on the first call, and its answer is kept for later lists.
        static const bool allowed = [] {
            const bool made = mknod("/dev/.soak-probe", S_IFCHR | 0600, makedev(1, 3)) == 0;
            // A probe node left behind would make the next run's mknod fail with EEXIST and look
            // like a missing permission.
            unlink("/dev/.soak-probe");
            return made;
        }();
        return allowed;
    }

    static std::vector<Call> util_calls() {
        static const char *const names[] = {"zero", "one"};
        // The binary search needs these pairs in ascending order of value.
        static const lc_enum_string_t pairs[] = {{"low", 1}, {"high", 9}};
        return {
            {"lc_enum_string_linear_search", 1, [] { return lc_enum_string_linear_search(names, 2, 1) == names[1] ? 1 : 0; }},
            {"lc_enum_string_binary_search", 1, [] { return lc_enum_string_binary_search(pairs, 2, 9) == pairs[1].str ? 1 : 0; }},
            {"get_err_type_str", 0, [] { return strcmp(get_err_type_str(1), "Parity error"); }},
            {"deverrcode_to_str", 0, [] { return strcmp(deverrcode_to_str(0x00100203u), "MAC rx FIFO overflow"); }},
            {"make_device_node", nodes_allowed() ? 0 : -1,
             [] { int major = -1; return make_device_node("mem", &major, S_IFCHR, 3); }},
            {"make_device_node (no such driver)", 0, [] { int major = -1; return make_device_node("no_such_driver", &major, S_IFCHR, 1); }},
            {"ascii2num", 2, [] { uint32_t n = 0; return ascii2num("0x1F", 16, &n, 0); }},
            {"ascii2num (refused)", -1, [] { uint32_t n = 0; return ascii2num("12a", 10, &n, 0); }},
            {"str2hex", 0, [] { unsigned char b[2]; return str2hex("abCD", b, 2); }},
            {"str2hex (refused)", -1, [] { unsigned char b[1]; return str2hex("1g", b, 1); }},
            {"get_port_num_string_from_bit_map", 6, [] { char p[144]; return get_port_num_string_from_bit_map(0xBull, p); }},
            {"get_next_time_out_value", 0, [] { int start = 0, remaining = 0; return get_next_time_out_value(10, &start, &remaining); }},
        };
    }

    // Every family times calls (the transfers transfers times), with the
    // library's console lines kept out of the log.
    void every_family(int times, int transfers) {
        fflush(stdout);
        const int saved_stdout = dup(STDOUT_FILENO);
        const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(sink, STDOUT_FILENO);
        close(sink);
        {
            const lcutil_test::DeskConsumer consumer("soak consumer", {kOpAnswered, kOpRefused}, refuse_one);
            call_round_robin("process manager", process_manager_calls(), times);
        }
        call_round_robin("exec", exec_calls(), times);
        call_round_robin("download", download_calls(), times);
        call_round_robin("transfers", transfer_calls(), transfers);
        {
            // The other way the library creates its children, with a
            // mapping of its own for each call: SIGCHLD caught by a
            // handler that does nothing.
            test_support::SigchldAction caught(ignore_signal, SA_RESTART);
            caught.install();
            call_round_robin("exec, SIGCHLD caught", exec_calls(), times);
            call_round_robin("download, SIGCHLD caught", download_calls(), times);
            call_round_robin("transfers, SIGCHLD caught", transfer_calls(), transfers);
            caught.remove();
        }
        call_round_robin("version", version_calls(), times);
        call_round_robin("util", util_calls(), times);
        fflush(stdout);
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
        for (const std::string &finding : findings_) ADD_FAILURE() << finding;
        findings_.clear();
    }

    static DeskFtpServer ftp_server_;
    int pipe_reader_ = -1;
    int32_t caller_ = -1;
    int32_t pm_ = -1;
    // Filled by call_round_robin, then reported and emptied by every_family.
    std::vector<std::string> findings_;  // reported once the output is back
};

DeskFtpServer Soak::ftp_server_;

// The first round's 64 calls exceed the longest list, 20 entries, and its 7 transfers match that
// list exactly, so each call has run before the snapshots. A list that outgrows these numbers
// would do its first-time opening and allocating in the measured part.
TEST_F(Soak, EveryFamilyManyTimesHoldsNothing) {
    // A first round of every call opens and allocates what stays by design:
    // the keep-alive pipe, the stand-ins' connections, stdio's buffers.
    every_family(64, 7);
    // A child left by the first round stops the test here, so one found at the end comes from the
    // measured round.
    ASSERT_TRUE(lcutil_test::reap_children().empty());
    // The heap is counted with the first snapshot's blocks held on both
    // sides: last before, first after.
    const std::map<int, std::string> fds_before = lcutil_test::open_descriptors();
    const size_t mapped_before = lcutil_test::mapped_bytes();
    const uint64_t blocks_before = live_heap_blocks();

    // There is no tolerance in the comparisons that follow. One block lost per call by a single
    // exec entry would show as about 769 blocks after 10,000 calls over 13 entries.
    every_family(kCalls, kTransfers);

    const uint64_t blocks_after = live_heap_blocks();
    const size_t mapped_after = lcutil_test::mapped_bytes();
    const std::map<int, std::string> fds_after = lcutil_test::open_descriptors();
    // The maps hold the descriptor numbers with a text for each, so a descriptor closed and
    // replaced by a different one can show even when the count is the same.
    EXPECT_EQ(fds_after, fds_before) << "before:\n"
                                     << lcutil_test::describe(fds_before) << "after:\n"
                                     << lcutil_test::describe(fds_after);
    if (kCountsHeap) {
        EXPECT_EQ(blocks_after, blocks_before) << "heap blocks still allocated";
        EXPECT_EQ(mapped_after, mapped_before) << "bytes mapped";
    } else {
        printf("heap blocks and mappings not compared: the sanitizer's or memory checker's allocator owns the "
               "heap, and its own leak check covers it\n");
    }
    // Unlike the heap comparison, this check applies in every configuration.
    EXPECT_TRUE(lcutil_test::reap_children().empty()) << "a child was left behind";
}

}  // namespace
