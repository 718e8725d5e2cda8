// pm ..., keepalive, notify through lcutil, against the desk's messaging
// service: the process-manager peer and consumers of an opcode run beside
// the test, in the card sandbox.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_kit.h"
#include "tool_runner.h"
#include "zel_sim.h"

namespace {

// Waits until a live handle holds the address.
bool wait_for_address(uint32_t node, uint32_t sap, int ms = 5000) {
    // Checks first and sleeps afterwards, so an address already held costs no delay and ms = 0
    // still gets one check. With the default of 5000 there are up to 251 checks, 20 ms apart.
    for (int waited = 0; waited <= ms; waited += 20) {
        if (zel_sim_addr_alive(node, sap)) return true;
        timespec ts = {0, 20 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    return false;
}

class MessagingTest : public SandboxScratchTest {
protected:
    MessagingTest() : SandboxScratchTest("zel-tool-test") {}

    void SetUp() override {
        SandboxScratchTest::SetUp();
        if (HasFatalFailure()) return;
        setenv("ZEL_SIM_DIR", dir_.c_str(), 1);
        setenv("ZEL_SIM_RECV_TIMEOUT_MS", "300", 1);
    }

    void start_pm_peer() {
        pm_peer_ = std::make_unique<Peer>(std::vector<std::string>{PM_PEER}, dir_ + "/pm-peer.out");
        ASSERT_TRUE(wait_for_address(kPmNode, kPmSap)) << "the process-manager peer did not bind";
    }

    // A consumer of opcode at sap that answers every request with status,
    // or never with status -1.
    void start_consumer(uint32_t opcode, uint32_t sap, long status) {
        std::vector<std::string> argv = {ZEL_CONSUMER, "--opcode", std::to_string(opcode), "--sap",
                                         std::to_string(sap)};
        // A negative status selects silence instead of a reply, so it is never passed on as a
        // number.
        if (status < 0) argv.push_back("--never-reply");
        else argv.insert(argv.end(), {"--status", std::to_string(status)});
        // The output file is named after the SAP, so consumers that run together need different
        // SAPs to keep their output apart.
        consumers_.push_back(std::make_unique<Peer>(argv, dir_ + "/consumer-" + std::to_string(sap)));
        ASSERT_TRUE(consumers_.back()->wait_for("ready sap=" + std::to_string(sap))) << "consumer " << sap;
    }

    // The framework builds a new fixture for each test, so no peer object is carried over. Members
    // are destroyed in reverse order, the consumers before this peer.
    std::unique_ptr<Peer> pm_peer_;
    std::vector<std::unique_ptr<Peer>> consumers_;
};

struct Request {
    std::vector<std::string> args;
    std::string seen;  // what the process manager's peer prints for it
};

TEST_F(MessagingTest, EveryRequestReachesTheProcessManager) {
    start_pm_peer();
    // Starting an app and an ent share opcode 438 and differ only in the code, 0 against 3;
    // stopping them shares 439 with codes 1 and 4. The hb-on value 0xffffffff arrives as
    // 0xdeadface, while hb-off's 4294967294 arrives unchanged as 0xfffffffe. With --len 4 only
    // "/lc/" of the path is sent. The path of 63 characters is the longest accepted; the next test
    // has 64 refused.
    const Request requests[] = {
        {{"pm", "shutdown"}, "opcode=405 request=shutdown name=\"ProcMgr Command\""},
        {{"pm", "partial-stop"}, "opcode=410 request=partial-stop name=\"ProcMgr Command\""},
        {{"pm", "partial-start"}, "opcode=411 request=partial-start name=\"ProcMgr Command\""},
        {{"pm", "hb-on", "0xffffffff"}, "opcode=419 request=heartbeat name=\"ProcMgr Command\" switch=1 value=0xdeadface"},
        {{"pm", "hb-off", "4294967294"}, "opcode=419 request=heartbeat name=\"ProcMgr Command\" switch=0 value=0xfffffffe"},
        {{"pm", "start-app", "/lc/ulon/bin/fwd"}, "opcode=438 request=start name=\"ProcMgr StartApp\" path=\"/lc/ulon/bin/fwd\" code=0"},
        {{"pm", "stop-app", "/lc/ulon/bin/fwd"}, "opcode=439 request=stop name=\"ProcMgr StopApp\" path=\"/lc/ulon/bin/fwd\" code=1"},
        {{"pm", "start-ent", "/lc/ulon/bin/ent"}, "opcode=438 request=start name=\"ProcMgr StartApp\" path=\"/lc/ulon/bin/ent\" code=3"},
        {{"pm", "stop-ent", "/lc/ulon/bin/ent"}, "opcode=439 request=stop name=\"ProcMgr StopApp\" path=\"/lc/ulon/bin/ent\" code=4"},
        {{"pm", "load-conf", "/mnt/cf/fwd.conf"}, "opcode=440 request=load-conf name=\"ProcMgr LoadConf\" path=\"/mnt/cf/fwd.conf\" code=2"},
        {{"pm", "start-app", "--len", "4", "/lc/ulon/bin/fwd"}, "opcode=438 request=start name=\"ProcMgr StartApp\" path=\"/lc/\" code=0"},
        {{"pm", "start-app", std::string(63, 'a')}, "path=\"" + std::string(63, 'a') + "\" code=0"},
    };
    // Counts the requests so far. The peer must have printed exactly that many lines, which would
    // expose a request sent twice.
    size_t lines = 0;
    for (const Request &r : requests) {
        const ToolRun run = run_tool(r.args);
        EXPECT_EQ(run.status, 0) << r.args[1] << "\n" << run.out << run.err;
        EXPECT_EQ(run.out, "") << r.args[1];
        EXPECT_EQ(run.err, "") << r.args[1];
        ++lines;
        // The peer writes on its own time, so its output is read and counted only after the
        // expected line has appeared.
        ASSERT_TRUE(pm_peer_->wait_for(r.seen)) << r.seen << "\npeer saw:\n" << pm_peer_->output();
        const std::string seen = pm_peer_->output();
        EXPECT_EQ(static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n')), lines);
    }
}

TEST_F(MessagingTest, RefusedRequestsShowTheLibrarysMessageAndExitOne) {
    start_pm_peer();
    const ToolRun long_path = run_tool({"pm", "start-app", std::string(64, 'a')});
    EXPECT_EQ(long_path.status, 1);
    // The library prints its complaint on standard output, and the tool adds its own on standard
    // error. The text is compared exactly, including the number after the function name.
    EXPECT_EQ(long_path.out,
              "pm_zel_cmd_util:477:ERROR *** application pathname expected length <= 63, actual length = 64\n");
    EXPECT_NE(long_path.err.find("result=-1"), std::string::npos) << long_path.err;

    const ToolRun unload = run_tool({"pm", "unload-conf", "/mnt/cf/fwd.conf"});
    EXPECT_EQ(unload.status, 1);
    EXPECT_EQ(unload.out, "pm_zel_cmd_util:503:ERROR *** unsupported command\n");

    // This accepted request acts as a marker. Once the peer shows opcode 405, a refused request
    // sent earlier should be visible too, so the searches for 438 and 440 below mean something.
    const ToolRun stopped = run_tool({"pm", "shutdown"});  // still reaches the peer
    EXPECT_EQ(stopped.status, 0);
    ASSERT_TRUE(pm_peer_->wait_for("opcode=405"));
    EXPECT_EQ(pm_peer_->output().find("opcode=438"), std::string::npos) << "a refused request was sent";
    EXPECT_EQ(pm_peer_->output().find("opcode=440"), std::string::npos) << "a refused request was sent";
}

// Whatever errno the library's calls left behind says nothing about the
// failed send, so no errno text may appear in the message.
void expect_no_errno_text(const std::string &message) {
    // Tries the text of each errno from 1 to 133, the range Linux uses.
    for (int e = 1; e < 134; ++e) {
        const std::string text = strerror(e);
        // Unassigned numbers, such as 41 and 58 on Linux, have no text of their own and are passed
        // over.
        if (text.rfind("Unknown error", 0) == 0) continue;
        EXPECT_EQ(message.find(text), std::string::npos) << message;
    }
}

TEST_F(MessagingTest, WithoutAProcessManagerTheSendFails) {
    // The first list spells out its type, and the compiler takes the type of the other lists from
    // it.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"pm", "shutdown"}, {"pm", "partial-stop"}, {"pm", "hb-on", "1"}}) {
        const ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 1) << args[1];
        EXPECT_EQ(run.out, "") << args[1];
        EXPECT_NE(run.err.find("the request was not sent"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("result=-1"), std::string::npos) << run.err;
        expect_no_errno_text(run.err);
    }

    // An application request returns the unbind's result, so a failed send
    // shows only in the library's own line (see tools/README.md).
    const ToolRun app = run_tool({"pm", "start-app", "/lc/ulon/bin/fwd"});
    EXPECT_EQ(app.status, 0);
    // Only the beginning is compared, because the errno that follows is not fixed.
    EXPECT_EQ(app.out.rfind("pm_zel_cmd_util:518:ERROR *** zel_send() unsuccessful, errno=", 0), 0u) << app.out;
}

// The number of statuses sets how many consumers are started, so an empty list means that nobody
// listens for the opcode.
struct Collection {
    std::vector<long> statuses;  // one consumer each; -1: never answers
    std::vector<std::string> options;
    int exit_status;
    std::string out;
    std::string err;  // part of standard error, "" for none at all
};

TEST_F(MessagingTest, NotifyCollectsTheRepliesOfEveryConsumer) {
    // Case two uses SAPs 201 to 203 with statuses 0, 5 and 7: the first one that is not zero
    // decides, giving result=202 and status=5, and the 7 is not reported. With --ignore-status the
    // same replies give 0. In case four SAP 402 stays silent, and its number becomes the result.
    // Without consumers the status is never set, which prints as "unchanged".
    const Collection cases[] = {
        {{0, 0, 0}, {}, 0, "result=0 status=0\n", ""},
        {{0, 5, 7}, {}, 1, "result=202 status=5\n", "the consumer at SAP 202 answered status 5"},
        {{0, 5, 7}, {"--ignore-status"}, 0, "result=0 status=0\n", ""},
        {{0, -1, 0}, {"--retries", "0"}, 1, "result=402 status=62\n", "SAP 402 did not answer"},
        {{}, {}, 0, "result=0 status=unchanged\n", ""},
        {{}, {"--ignore-status"}, 0, "result=0 status=unchanged\n", ""},
    };
    uint32_t opcode = 6000;
    for (const Collection &c : cases) {
        ++opcode;
        // Drops the consumers of the case before, so the check at the end of the loop looks only
        // at those started for this one.
        consumers_.clear();
        // Each case has SAPs of its own (101.., 201.., ...): none is taken
        // over from a consumer of the case before.
        const uint32_t first_sap = (opcode - 6000) * 100 + 1;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            start_consumer(opcode, first_sap + static_cast<uint32_t>(i), c.statuses[i]);
        }
        std::vector<std::string> args = {"notify", "--payload", "c0ffee"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(std::to_string(opcode));
        const ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, c.exit_status) << "opcode " << opcode << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << "opcode " << opcode;
        if (c.err.empty()) EXPECT_EQ(run.err, "") << "opcode " << opcode;
        else EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        // Every consumer gets the request with its payload, also those whose
        // replies are never read (a send failure would give result 0 too).
        for (const auto &consumer : consumers_) {
            // The blank after the number keeps a longer opcode with the same leading digits from
            // matching.
            EXPECT_TRUE(consumer->wait_for("opcode=" + std::to_string(opcode) + " ")) << "opcode " << opcode;
            EXPECT_NE(consumer->output().find("payload=c0ffee"), std::string::npos) << consumer->output();
        }
    }
}

// Plays the manager's side of the pipe: a test creates the child's named pipe, holds its reading
// end open, and lets the tool write to it.
class KeepAliveTest : public ::testing::Test {
protected:
    static constexpr const char *kPipes = "/.procmgr_pipes";

    void SetUp() override { ASSERT_STREQ(getenv("CARD_SANDBOX"), "1") << "runs inside the card sandbox"; }

    // Makes the child's pipe and opens its reading end.
    int open_pipe(int child) {
        const std::string path = std::string(kPipes) + "/procmgr_child." + std::to_string(child);
        // A pipe left by an earlier run would make mkfifo fail with EEXIST.
        unlink(path.c_str());
        if (mkfifo(path.c_str(), 0600) != 0) return -1;
        // Noted only after mkfifo has succeeded, so TearDown removes just the pipes made here.
        paths_.push_back(path);
        // Without O_NONBLOCK this open would wait for a writer, and the tool that writes is
        // started only afterwards. Keeping the reading end open also preserves the record after
        // the tool has exited.
        return open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }

    void TearDown() override {
        for (const std::string &p : paths_) unlink(p.c_str());
    }

    std::vector<std::string> paths_;
};

TEST_F(KeepAliveTest, TheRecordReachesTheManagersPipe) {
    struct Case {
        std::string child, value;
        int32_t want_child;
        uint32_t want_value;
    };
    // Negative input is allowed here, and the value travels as 32 bits: -2 arrives as 0xfffffffe.
    const Case cases[] = {
        {"7", "42", 7, 42},
        {"-1", "0xffffffff", -1, 0xffffffffu},
        {"8", "-2", 8, 0xfffffffeu},
    };
    for (const Case &c : cases) {
        const int fd = open_pipe(c.want_child);
        ASSERT_GE(fd, 0) << strerror(errno);
        const ToolRun run = run_tool({"keepalive", c.child, c.value});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        // A record is three 32-bit words, 12 bytes: child, value and the process id of the tool
        // that wrote it.
        uint32_t record[3] = {};
        EXPECT_EQ(read(fd, record, sizeof record), static_cast<ssize_t>(sizeof record));
        EXPECT_EQ(static_cast<int32_t>(record[0]), c.want_child);
        EXPECT_EQ(record[1], c.want_value);
        EXPECT_EQ(record[2], static_cast<uint32_t>(run.pid));
        char more;
        // A result of 0 means end of file. Further data would give 1, and a writer that still had
        // the pipe open would give -1, as the descriptor does not block.
        EXPECT_EQ(read(fd, &more, 1), 0) << "one record, then the writer is gone";
        close(fd);
    }
}

TEST_F(KeepAliveTest, AMissingPipeIsReported) {
    // Makes sure that no pipe for child 9 is left over, so the open fails with ENOENT, the 2 in
    // the library's line.
    unlink("/.procmgr_pipes/procmgr_child.9");
    const ToolRun run = run_tool({"keepalive", "9", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "ERROR: opening fifo file /.procmgr_pipes/procmgr_child.9 , err = 2\n");
    EXPECT_NE(run.err.find("result=-1"), std::string::npos) << run.err;
}

}  // namespace
