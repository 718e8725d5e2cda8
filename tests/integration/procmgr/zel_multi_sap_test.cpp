// One request to every consumer over the desk's messaging service, with real
// consumer processes that bind, register for the opcode and answer as told.
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <time.h>
#include <vector>

#include <gtest/gtest.h>

#include "desk.h"
#include "desk_programs.h"
#include "lcutil/procmgr.h"
#include "zel_sim.h"

namespace {

constexpr uint32_t kOpcode = 7001;
constexpr int kRecvWaitMs = 150;
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class FanOut : public ::testing::Test {
protected:
    FanOut() : dir_(kRecvWaitMs) {}

    void SetUp() override {
        handle_ = zel_bind(2, -1, nullptr, "fan-out caller");
        ASSERT_GE(handle_, 0);
    }
    void TearDown() override {
        consumers_.clear();  // stops them
        zel_unbind(handle_, 0);
    }

    // Starts a consumer of kOpcode at a fixed SAP, answering with args.
    void start_consumer(uint32_t sap, std::vector<std::string> args) {
        args.insert(args.begin(), {"--opcode", std::to_string(kOpcode), "--sap", std::to_string(sap)});
        consumers_.push_back(std::make_unique<DeskProcess>());
        ASSERT_TRUE(consumers_.back()->start(DESK_ZEL_CONSUMER, args,
                                             dir_.path() + "/consumer-" + std::to_string(sap) + ".out"));
    }
    void expect_listed(int32_t count) {
        ASSERT_TRUE(wait_until([&] { return zel_opc_num_consumers_get(handle_, kOpcode) == count; }, 5000))
            << "consumers listed: " << zel_opc_num_consumers_get(handle_, kOpcode);
    }
    // The request lines a consumer printed.
    int requests_seen(size_t index) {
        const std::string out = consumers_[index]->output();
        int n = 0;
        for (size_t at = out.find("request "); at != std::string::npos; at = out.find("request ", at + 1)) ++n;
        return n;
    }

    SimDir dir_;
    int32_t handle_ = -1;
    std::vector<std::unique_ptr<DeskProcess>> consumers_;
    const char request_[8] = "refresh";
};

TEST_F(FanOut, TheFirstNonZeroStatusEndsTheCollection) {
    start_consumer(601, {"--status", "0"});
    start_consumer(602, {"--status", "5"});
    start_consumer(603, {"--status", "7"});
    expect_listed(3);

    uint32_t status = 0;
    EXPECT_EQ(zel_multi_sap_notify(handle_, kOpcode, request_, sizeof request_, 3, &status), 602);
    EXPECT_EQ(status, 5u);
    // Every consumer got the request, payload and sender's name intact.
    ASSERT_TRUE(wait_until([&] { return requests_seen(2) == 1; }, 3000));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(consumers_[i]->output().find("name=\"fan-out caller\" len=8 payload=7265667265736800"),
                  std::string::npos)
            << consumers_[i]->output();
    }
    // The third reply was never taken: the next receive on the handle, for
    // any message, finds it waiting.
    zel_msg late;
    ASSERT_EQ(zel_sim_recv_for(handle_, &late, 0, 1000), 0);
    EXPECT_EQ(late.src.sap, 603u);
    EXPECT_EQ(zel_drop(handle_, &late), 0);
}

// How the replies of real consumers end the collection: each row starts its
// own consumers (fresh SAPs, so no address of an earlier row is taken over),
// answering as told, and checks the result and the status.
TEST_F(FanOut, RepliesEndTheCollectionAsTheyTell) {
    struct Row {
        const char *what;
        std::vector<std::vector<std::string>> answers;  // one consumer each, in SAP order
        int32_t retries;
        uint32_t status_in;
        int32_t result;  // 0, or the position (from 1) of the consumer named
        uint32_t status_out;
    };
    const Row rows[] = {
        {"every consumer answers 0", {{"--status", "0"}, {"--status", "0"}}, 1, 9, 0, 0},
        {"an earlier consumer is awaited first, though a later one answers first",
         {{"--status", "5", "--delay", "400"}, {"--status", "7"}}, 5, 0, 1, 5},
        {"ignore mode awaits every reply without reading it",
         {{"--status", "5"}, {"--short-reply", "1"}, {"--status", "7"}}, 3, 1, 0, 0},
        {"a reply too short for a status word is a failed reply",
         {{"--status", "0"}, {"--short-reply", "2"}}, 3, 0, 2, static_cast<uint32_t>(EBADMSG)},
    };
    uint32_t base = 610;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        consumers_.clear();  // stops the consumers of the row before
        for (size_t i = 0; i < row.answers.size(); ++i)
            start_consumer(base + static_cast<uint32_t>(i), row.answers[i]);
        expect_listed(static_cast<int32_t>(row.answers.size()));
        uint32_t status = row.status_in;
        const int32_t expected = row.result == 0 ? 0 : static_cast<int32_t>(base) + row.result - 1;
        EXPECT_EQ(zel_multi_sap_notify(handle_, kOpcode, request_, sizeof request_, row.retries, &status), expected);
        EXPECT_EQ(status, row.status_out);
        base += 10;
    }
}

TEST_F(FanOut, AConsumerThatNeverAnswersSpendsTheBudget) {
    start_consumer(601, {"--status", "0"});
    start_consumer(602, {"--never-reply"});
    start_consumer(603, {"--status", "0"});
    expect_listed(3);

    uint32_t status = 0;
    const long long started = now_ms();
    EXPECT_EQ(zel_multi_sap_notify(handle_, kOpcode, request_, sizeof request_, 3, &status), 602);
    const long long took = now_ms() - started;
    EXPECT_EQ(status, 62u);
    // Three receives of kRecvWaitMs each, one budget for the call.
    EXPECT_GE(took, 3 * kRecvWaitMs);
    EXPECT_LT(took, 3 * kRecvWaitMs + 2000);
    EXPECT_TRUE(wait_until([&] { return requests_seen(1) == 1; }, 3000));
}

TEST_F(FanOut, NoConsumerSendsNothingAndLeavesTheStatus) {
    uint32_t status = kUntouched;
    EXPECT_EQ(zel_multi_sap_notify(handle_, kOpcode, request_, sizeof request_, 3, &status), 0);
    EXPECT_EQ(status, kUntouched);
}

TEST_F(FanOut, AConsumerThatDiedIsNoLongerListed) {
    start_consumer(601, {"--status", "0"});
    start_consumer(602, {"--status", "4"});
    expect_listed(2);
    // Killed without a chance to unbind: its socket and list entry stay
    // behind, and the service must see through them.
    kill(consumers_[1]->pid(), SIGKILL);
    consumers_[1]->stop();
    expect_listed(1);
    uint32_t status = 3;
    EXPECT_EQ(zel_multi_sap_notify(handle_, kOpcode, request_, sizeof request_, 3, &status), 0);
    EXPECT_EQ(status, 0u);
}

}  // namespace
