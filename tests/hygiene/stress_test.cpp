// Eight threads at once: the first keep-alive call of the process, the
// command execution with files and with streams, the fan-out each on a
// handle of its own, the version and conversion functions, and cat_file
// under its rule of one caller at a time. Every result is checked; the
// ThreadSanitizer build runs it to find the races.
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "desk_consumer.h"
#include "lcutil/lcutil.h"
#include "process_snapshot.h"
#include "zel_sim.h"
#include "test_kit.h"

namespace {

// Sizes the barrier, the opcode list and the number of keep-alive records expected, so all of them
// follow a change made here.
constexpr int kThreads = 8;
#ifndef STRESS_ROUNDS
#define STRESS_ROUNDS 40
#endif
constexpr int kRounds = STRESS_ROUNDS;
constexpr uint32_t kFirstOpcode = 5301;  // one opcode per thread
constexpr int kPipeChild = 9;
// The number at the end has to agree with kPipeChild, and with the name that the descriptor count
// at the end of the test looks for.
constexpr char kKeepAlivePipe[] = "/.procmgr_pipes/procmgr_child.9";
constexpr char kWork[] = "/tmp/stress";
// What read_file gives for a file that is not there, unlike an empty one.
const std::string kMissing = "(missing)";

// Every thread's opcode, whose consumer answers status 0.
std::vector<uint32_t> thread_opcodes() {
    std::vector<uint32_t> opcodes;
    for (int i = 0; i < kThreads; ++i) opcodes.push_back(kFirstOpcode + i);
    return opcodes;
}

// What a thread found wrong; the main thread reports it.
struct Findings {
    // Guards lines while the workers run; the main thread reads them without it, but only after
    // joining every worker.
    std::mutex lock;
    std::vector<std::string> lines;
    void add(int thread, const std::string &what) {
        const std::lock_guard<std::mutex> hold(lock);
        lines.push_back("thread " + std::to_string(thread) + ": " + what);
    }
};

// The text in what is built by the caller even when ok is true, so a message that reads a file
// costs that read on every pass.
void check(Findings &findings, int thread, bool ok, const std::string &what) {
    if (!ok) findings.add(thread, what);
}

// Inputs and outputs are all locals, so the threads share nothing here beyond what the library
// functions may keep themselves.
void versions_and_conversions(Findings &f, int t) {
    sw_ver_t a{}, b{};
    check(f, t, parse_sw_ver("4.0(1a)P2", &a) == 0 && a.patch == 2 && a.letter[0] == 'a', "parse_sw_ver");
    check(f, t, parse_sw_ver("4.1(2)", &b) == 0, "parse_sw_ver plain");
    check(f, t, compare_sw_ver(&a, &b) < 0, "compare_sw_ver");
    const hitless_rev_entry_t table[] = {{1, "4.0(1)", 0}, {2, "4.0(2)", 0}, {3, "4.1(1)", 0}};
    // 4.0(3) is not in the table; the answer is the nearest entry below it, 4.0(2) at index 1,
    // because 4.1(1) is already higher.
    check(f, t, get_hitless_rev("4.0(3)", table, 3) == &table[1], "get_hitless_rev");
    uint32_t number = 0;
    check(f, t, ascii2num("0x1F", 16, &number, 0) == 2 && number == 0x1F, "ascii2num");
    unsigned char bytes[2] = {};
    // The last pair of digits comes first: "abCD" gives CD, then AB.
    check(f, t, str2hex("abCD", bytes, 2) == 0 && bytes[0] == 0xCD && bytes[1] == 0xAB, "str2hex");
    char ports[144];
    // 0xB has bits 0, 1 and 3 set, and bit 0 is port 1, so the text is "1-2, 4", six characters
    // long.
    const int length = get_port_num_string_from_bit_map(0xBull, ports);
    check(f, t, length == 6 && strcmp(ports, "1-2, 4") == 0, std::string("get_port_num_string_from_bit_map: ") + ports);
}

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp before anything is created, and TearDown still runs, which
        // is why reader_ starts at -1.
        if (!getenv("CARD_SANDBOX")) GTEST_SKIP() << "runs inside sim/sandbox/card-sandbox";
        mkdir(kWork, 0755);
        ASSERT_EQ(mkfifo(kKeepAlivePipe, 0600), 0);
        // A non-blocking open for reading succeeds with no writer yet, and it gives later writers
        // the reader they need. The read at the end cannot hang either.
        reader_ = open(kKeepAlivePipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader_, 0);
        FILE *f = fopen("/tmp/stress/source.txt", "w");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 300; ++i) fprintf(f, "line %d of the source\n", i);
        fclose(f);
    }
    void TearDown() override {
        if (reader_ >= 0) close(reader_);
    }
    int reader_ = -1;
};

TEST_F(Stress, EightThreadsAtOnce) {
    const lcutil_test::DeskConsumer consumer("stress consumer", thread_opcodes());
    ASSERT_TRUE(consumer.ready());
    const std::string source = read_file("/tmp/stress/source.txt", kMissing);
    Findings findings;
    std::mutex cat_file_turn;  // cat_file: one caller at a time
    // All kThreads must arrive or the rest wait forever, so a failed bind before it is recorded
    // and does not end the thread.
    std::barrier start(kThreads);

    auto work = [&](int t) {
        const int32_t handle = zel_bind(2, -1, nullptr, "stress caller");
        check(findings, t, handle >= 0, "zel_bind");
        const std::string own = std::string(kWork) + "/t" + std::to_string(t);
        const std::string out_path = own + ".out", copy_path = own + ".copy", argv_path = own + ".argv";

        start.arrive_and_wait();
        // The value 1000 + t marks whose record it is when the pipe is read back.
        check(findings, t, proc_send_keep_alive(kPipeChild, 1000 + t) == 0, "the first keep-alive call");

        for (int round = 0; round < kRounds; ++round) {
            // With the last round's output gone, a command that writes nothing shows as
            // "(missing)".
            unlink(out_path.c_str());
            const std::string line = "/bin/echo thread " + std::to_string(t) + " round " + std::to_string(round);
            check(findings, t, execute_cmd_with_io_debug(line.c_str(), nullptr, out_path.c_str(), out_path.c_str(), nullptr) == 0,
                  "execute_cmd_with_io_debug");
            // substr(10) drops "/bin/echo ", leaving for example "thread 3 round 0", and echo adds
            // the newline.
            check(findings, t, read_file(out_path, kMissing) == line.substr(10) + "\n", "the child's output: " + read_file(out_path, kMissing));

            FILE *in = fopen("/tmp/stress/source.txt", "r");
            FILE *out = fopen(argv_path.c_str(), "w");
            char cat[] = "/bin/cat";
            char *argv[] = {cat, nullptr};
            check(findings, t, in != nullptr && out != nullptr && execute_cmd_argv_debug(cat, argv, in, out, stderr, nullptr) == 0,
                  "execute_cmd_argv_debug with streams");
            if (in != nullptr) fclose(in);
            if (out != nullptr) fclose(out);
            check(findings, t, read_file(argv_path, kMissing) == source, "the child's copy through streams");

            // A start value other than 0 keeps a call that never writes status from passing.
            uint32_t status = 1234;
            check(findings, t, zel_multi_sap_notify(handle, kFirstOpcode + t, "stress", 7, 50, &status) == 0 && status == 0,
                  "zel_multi_sap_notify, status " + std::to_string(status));

            versions_and_conversions(findings, t);

            {
                // The turn covers opening, copying and closing. The close flushes the copy, so it
                // must come before the comparison, which needs no lock because each thread has its
                // own path.
                const std::lock_guard<std::mutex> turn(cat_file_turn);
                FILE *copy = fopen(copy_path.c_str(), "w");
                check(findings, t, copy != nullptr && cat_file("/tmp/stress/source.txt", copy) == 0, "cat_file");
                if (copy != nullptr) fclose(copy);
            }
            check(findings, t, read_file(copy_path, kMissing) == source, "the copy of cat_file");
        }
        if (handle >= 0) zel_unbind(handle, 0);
    };

    std::vector<std::thread> threads;
    // Each thread copies the lambda, but its captures are references to this function's locals, so
    // every thread must be joined before they go.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread &thread : threads) thread.join();

    for (const std::string &line : findings.lines) ADD_FAILURE() << line;

    // The racing first calls opened the pipe once, and every record is whole.
    int pipe_descriptors = 0;
    // The fixture's own reader is open on the same pipe and is left out of the count.
    for (const auto &[fd, target] : lcutil_test::open_descriptors())
        if (target.find("procmgr_child.9") != std::string::npos && fd != reader_) ++pipe_descriptors;
    EXPECT_EQ(pipe_descriptors, 1);
    struct Record {
        int32_t child, value, pid;
    };
    // One slot more than expected: a ninth record would make the read longer than eight records
    // and fail the size check.
    Record records[kThreads + 1];
    const ssize_t got = read(reader_, records, sizeof records);
    ASSERT_EQ(got, static_cast<ssize_t>(kThreads * sizeof(Record)));
    bool seen[kThreads] = {};
    for (const Record &r : std::vector<Record>(records, records + kThreads)) {
        EXPECT_EQ(r.child, kPipeChild);
        EXPECT_EQ(r.pid, getpid());
        // The range is checked fatally because the value becomes an index into seen. With exactly
        // eight records, a duplicate leaves another thread's slot false.
        ASSERT_GE(r.value, 1000);
        ASSERT_LT(r.value, 1000 + kThreads);
        seen[r.value - 1000] = true;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(seen[t]) << "no record of thread " << t;
    EXPECT_TRUE(lcutil_test::reap_children().empty());
}

}  // namespace
