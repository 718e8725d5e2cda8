// One request to every consumer, against a scripted set of consumers behind
// the recording fake: what is sent, which replies are awaited in which order,
// and the result and status of every outcome.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_zel.h"
#include "lcutil/procmgr.h"

namespace {

using fake_zel::calls;
using fake_zel::hooks;

// Runs zel_multi_sap_notify against consumers whose behaviour is scripted in tables. Consumers
// fills the fake's hooks: the send hook writes a token into the request's slot, token_get reads it
// back, and the receive hook finds the token in the recorded receive and uses it to pick the
// consumer and its next answer. Afterwards the tests compare result and status, and the SAPs sent
// to and awaited, which are worked out from the shared calls. The hooks point into the Consumers
// object, so it must outlive the notify call.
constexpr int32_t kHandle = 8;
constexpr uint32_t kOpcode = 7001;
constexpr uint32_t kNode = 0xfe000000u;
// A start value for the status that no case expects as an outcome, so finding it afterwards shows
// that the status was not written.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;
constexpr int32_t kServiceError = 77;  // what zel_errno_get reports
// Keeps tokens away from 0. A zero token gives the index 0 - 1000, which wraps to 4294966296 and
// fails the range checks instead of passing for the first consumer.
constexpr uint32_t kTokenBase = 1000;

// What one receive awaiting a consumer's reply gets.
struct Answer {
    // kNoMessage and kTimedOut use up the retry budget and may be followed by another receive for
    // the same consumer; kHardFailure ends the call.
    enum Kind { kReply, kNoMessage, kTimedOut, kHardFailure } kind;
    uint32_t word = 0;      // the reply's status word
    uint32_t len = 4;       // the reply's payload length
};
Answer reply(uint32_t word, uint32_t len = 4) { return {Answer::kReply, word, len}; }
// Only the kind matters for a failed receive; word and len keep their defaults and are not read.
const Answer kNoMessage = {Answer::kNoMessage};
const Answer kTimedOut = {Answer::kTimedOut};
const Answer kHardFailure = {Answer::kHardFailure};

// Each receive takes one answer from the front. Leave answers empty for a consumer that must not
// be awaited: a receive for it then fails the test.
struct Consumer {
    uint32_t sap;
    bool send_fails = false;
    std::vector<Answer> answers;
};

// The consumers, wired into the fake's hooks. The token of a consumer's
// request is kTokenBase plus its index in the list.
class Consumers {
public:
    // The reset has to come before the hooks are set, since it would clear them. Most of the
    // lambdas hold this, so the object must stay where it is while they are in use.
    explicit Consumers(std::vector<Consumer> list) : list_(std::move(list)) {
        fake_zel::reset();
        hooks.num_consumers = [this](const fake_zel::Call &) { return static_cast<int32_t>(list_.size()); };
        hooks.consumers_list = [this](const fake_zel::Call &c, uint32_t *saps) {
            // The list must be asked for with the same count that was reported just before.
            EXPECT_EQ(c.value, list_.size());
            for (size_t i = 0; i < list_.size(); ++i) saps[i] = list_[i].sap;
            return 0;
        };
        hooks.send = [this](const fake_zel::Call &c) { return send(c); };
        // The token sits in the first bytes of the slot. It is copied with memcpy because slots
        // lie 25 bytes apart and so are not all aligned for a 32-bit read.
        hooks.token_get = [](const zel_rr_slot *slot) {
            uint32_t token;
            memcpy(&token, slot, sizeof token);
            return token;
        };
        hooks.recv = [this](const fake_zel::Call &c, zel_msg *msg) { return receive(c, msg); };
        hooks.drop = [this](const fake_zel::Call &c) { return drop(c); };
        // A value unlike the EBADF of the hard failure, so the status shows whether it was taken
        // from this call or from errno.
        hooks.errno_get = [](int32_t) { return kServiceError; };
    }

    // The SAP of each request sent, and of each reply awaited, in order.
    std::vector<uint32_t> sent() const {
        // A failed send is listed too, because the fake records the call whatever the hook
        // returns.
        std::vector<uint32_t> saps;
        for (const auto &c : calls)
            if (c.fn == "zel_send") saps.push_back(c.dest.sap);
        return saps;
    }
    // Recovers the SAP from the token at byte 12 of the receive record, the fourth of its ten
    // words. A retry adds the same SAP again, and an unknown token shows up as 0.
    std::vector<uint32_t> awaited() const {
        std::vector<uint32_t> saps;
        for (const auto &c : calls) {
            if (c.fn != "zel_recv") continue;
            uint32_t token;
            memcpy(&token, &c.record[12], sizeof token);
            saps.push_back(token - kTokenBase < list_.size() ? list_[token - kTokenBase].sap : 0);
        }
        return saps;
    }
    // Compared with drops(): each reply received has to be dropped, once.
    size_t replies_taken() const { return taken_; }
    size_t drops() const { return drops_; }

private:
    int32_t send(const fake_zel::Call &c) {
        for (size_t i = 0; i < list_.size(); ++i) {
            if (list_[i].sap != c.dest.sap) continue;
            // The slot is left unwritten here, so a failed request has no token to wait for.
            if (list_[i].send_fails) {
                errno = EHOSTUNREACH;
                return -1;
            }
            const uint32_t token = kTokenBase + static_cast<uint32_t>(i);
            // The recorded slot pointer is const, but it leads to the slot that the notify call
            // passed in, where token_get will look for the token.
            memcpy(const_cast<zel_rr_slot *>(c.slot), &token, sizeof token);
            return 0;
        }
        // Reached when a request goes to a SAP outside the list. It is reported as a test failure
        // and then treated as a failed send, so the call can finish.
        ADD_FAILURE() << "request to SAP " << c.dest.sap << ", which is no consumer";
        errno = EHOSTUNREACH;
        return -1;
    }

    // Plays the next scripted answer of the consumer that the token names.
    int32_t receive(const fake_zel::Call &c, zel_msg *msg) {
        uint32_t token;
        memcpy(&token, &c.record[12], sizeof token);
        const uint32_t index = token - kTokenBase;
        if (index >= list_.size() || list_[index].answers.empty()) {
            // Ends a call that would otherwise wait for ever.
            ADD_FAILURE() << "receive with token " << token << ", for which nothing is scripted";
            errno = EIO;
            return -1;
        }
        // Copied before the erase, which destroys the element at the front.
        const Answer a = list_[index].answers.front();
        list_[index].answers.erase(list_[index].answers.begin());
        switch (a.kind) {
        // All three failures return -1, so errno is what tells a retry from the end of the call.
        case Answer::kNoMessage: errno = ENOMSG; return -1;
        case Answer::kTimedOut: errno = ETIME; return -1;
        case Answer::kHardFailure: errno = EBADF; return -1;
        case Answer::kReply: break;
        }
        // Exactly len bytes on the heap: a read past them is a read past the
        // allocation.
        payloads_.emplace_back(new unsigned char[a.len > 0 ? a.len : 1]);
        // At most four bytes are copied and never more than the buffer holds: a length of 3
        // delivers a cut word, and a length of 0 none.
        memcpy(payloads_.back().get(), &a.word, a.len < 4 ? a.len : 4);
        memset(msg, 0, sizeof *msg);
        msg->opcode = kOpcode;
        msg->payload = payloads_.back().get();
        msg->payload_len = a.len;
        // A non-null priv marks a reply that is still held and gives drop() the buffer to
        // overwrite.
        msg->priv = payloads_.back().get();
        ++taken_;
        return 0;
    }

    int32_t drop(const fake_zel::Call &c) {
        EXPECT_EQ(c.handle, kHandle);
        // A dropped reply is gone: its bytes are no longer the reply's.
        zel_msg *msg = const_cast<zel_msg *>(c.msg);
        // A status word read after the drop would come out as 0xEEEEEEEE and miss the expected
        // status. With priv cleared, a second drop overwrites nothing but is still counted.
        if (msg->priv != nullptr) memset(msg->priv, 0xEE, msg->payload_len);
        msg->priv = nullptr;
        ++drops_;
        return 0;
    }

    std::vector<Consumer> list_;
    // Holds the buffers until the object ends, so a dropped reply still has its memory, filled
    // with 0xEE.
    std::deque<std::unique_ptr<unsigned char[]>> payloads_;
    size_t taken_ = 0;
    size_t drops_ = 0;
};

// status_in is what the caller puts into the status before the call, where 1 selects the ignore
// mode. The result is 0, the SAP of the consumer that ended the collection, or -1 for a hard
// failure.
struct OutcomeCase {
    const char *what;
    std::vector<Consumer> consumers;
    int32_t retries;
    uint32_t status_in;
    int32_t result;
    uint32_t status_out;
    std::vector<uint32_t> sent;
    std::vector<uint32_t> awaited;
};

TEST(MultiSapNotify, OutcomesOfTheCollection) {
    alarm(30);  // a collection that spins for ever ends the program
    // Only receives without a reply use up the budget. With a budget of 3, SAP 30 takes one with
    // its missing message and none with its reply; the two time-outs of SAP 12 take the other two,
    // so the call ends with 12 and status 62, which is ETIME on Linux. Sends all happen before the
    // first receive, so SAP 12 is sent to even where SAP 30 ends the collection.
    const OutcomeCase cases[] = {
        {"replies 0, 5 and 7: the second SAP and 5; the third reply is never received",
         {{30, false, {reply(0)}}, {12, false, {reply(5)}}, {21, false, {reply(7)}}},
         3, 0, 12, 5, {30, 12, 21}, {30, 12}},
        {"every reply 0", {{30, false, {reply(0)}}, {12, false, {reply(0)}}}, 3, 0, 0, 0, {30, 12}, {30, 12}},
        {"every send failed: nothing is awaited", {{30, true, {}}, {12, true, {}}}, 3, 0, 0, 0, {30, 12}, {}},
        {"a failed send is never awaited", {{30, true, {}}, {12, false, {reply(0)}}}, 3, 0, 0, 0, {30, 12}, {12}},
        {"budget 0 behaves as 1", {{30, false, {kTimedOut}}, {12, false, {reply(0)}}}, 0, 0, 30, 62, {30, 12},
         {30}},
        {"a negative budget behaves as 1", {{30, false, {kNoMessage}}}, -4, 0, 30, 62, {30}, {30}},
        {"the same consumer is awaited again after a time-out",
         {{30, false, {kTimedOut, kNoMessage, reply(0)}}, {12, false, {reply(0)}}}, 3, 0, 0, 0, {30, 12},
         {30, 30, 30, 12}},
        {"one budget for the whole call",
         {{30, false, {kNoMessage, reply(0)}}, {12, false, {kTimedOut, kTimedOut}}}, 3, 0, 12, 62, {30, 12},
         {30, 30, 12, 12}},
        {"an earlier consumer is awaited before a later one, whatever comes first",
         {{30, false, {kTimedOut, reply(5)}}, {12, false, {reply(7)}}}, 3, 0, 30, 5, {30, 12}, {30, 30}},
        {"ignore mode takes every reply without its word",
         {{30, false, {reply(5)}}, {12, false, {reply(7)}}}, 3, 1, 0, 0, {30, 12}, {30, 12}},
        {"ignore mode takes replies too short for a word",
         {{30, false, {reply(0, 0)}}, {12, false, {reply(0, 2)}}}, 3, 1, 0, 0, {30, 12}, {30, 12}},
        {"a word of 1 outside the ignore mode is a failure status",
         {{30, false, {reply(1)}}, {12, false, {reply(0)}}}, 3, 0, 30, 1, {30, 12}, {30}},
        {"a reply shorter than the status word is a failed reply",
         {{30, false, {reply(0, 3)}}, {12, false, {reply(0)}}}, 3, 0, 30, EBADMSG, {30, 12}, {30}},
        {"an empty reply is a failed reply", {{30, false, {reply(0, 0)}}}, 3, 0, 30, EBADMSG, {30}, {30}},
        {"a hard receive failure reports the service's error",
         {{30, false, {reply(0)}}, {12, false, {kHardFailure}}}, 3, 0, -1, kServiceError, {30, 12}, {30, 12}},
        {"a listed SAP 0 is neither sent to nor awaited", {{0, false, {}}, {12, false, {reply(0)}}}, 3, 0, 0, 0,
         {12}, {12}},
        {"a list of SAP 0 alone ends at once", {{0, false, {}}}, 3, 0, 0, 0, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Works on a copy of the scripted list, because the answers are used up as they are
        // received. It also resets the fake for this case.
        Consumers consumers(c.consumers);
        const char request[] = "request";
        uint32_t status = c.status_in;
        EXPECT_EQ(zel_multi_sap_notify(kHandle, kOpcode, request, sizeof request, c.retries, &status), c.result);
        EXPECT_EQ(status, c.status_out);
        EXPECT_EQ(consumers.sent(), c.sent);
        EXPECT_EQ(consumers.awaited(), c.awaited);
        // Holds for failed and short replies as well: ending the collection early does not excuse
        // the drop.
        EXPECT_EQ(consumers.drops(), consumers.replies_taken());
    }
    // Cancels the pending alarm, which would otherwise end the program during a later test.
    alarm(0);
}

// errno is 0 on entry, so a caller that reads it after a collection whose
// calls all succeeded reads 0, not what an earlier call left there.
TEST(MultiSapNotify, CollectionWhoseCallsSucceedLeavesErrnoZero) {
    const struct {
        const char *what;
        std::vector<Consumer> consumers;
    } cases[] = {
        {"every reply 0", {{30, false, {reply(0)}}, {12, false, {reply(0)}}}},
        {"a consumer's non-zero word", {{30, false, {reply(5)}}}},
        {"no consumer", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Consumers consumers(c.consumers);
        uint32_t status = 0;
        errno = EILSEQ;
        zel_multi_sap_notify(kHandle, kOpcode, nullptr, 0, 3, &status);
        EXPECT_EQ(errno, 0);
    }
}

TEST(MultiSapNotify, EveryRequestCarriesTheCallersMessageAndItsOwnSlot) {
    Consumers consumers({{30, false, {reply(0)}}, {12, false, {reply(0)}}, {21, false, {reply(0)}}});
    // The zero in the middle shows that the payload is taken by its length and not as text.
    const unsigned char request[] = {1, 2, 3, 0, 5};
    uint32_t status = 0;
    // A budget of 1 is enough for three consumers, since a reply that arrives uses none of it.
    ASSERT_EQ(zel_multi_sap_notify(kHandle, kOpcode, request, sizeof request, 1, &status), 0);

    // These point into calls, so no further request may be made while they are in use.
    std::vector<const fake_zel::Call *> sends, receives;
    for (const auto &c : calls) {
        if (c.fn == "zel_send") sends.push_back(&c);
        if (c.fn == "zel_recv") receives.push_back(&c);
    }
    ASSERT_EQ(sends.size(), 3u);
    for (size_t i = 0; i < sends.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &s = *sends[i];
        EXPECT_EQ(s.handle, kHandle);
        EXPECT_EQ(s.dest.node, kNode);
        EXPECT_EQ(s.opcode, kOpcode);
        EXPECT_EQ(s.payload, std::vector<uint8_t>(request, request + sizeof request));
        EXPECT_EQ(s.flags, 0u);
        EXPECT_EQ(s.reserved, 0u);
        // The slots lie one after the other, 25 bytes apart, in list order.
        const auto *first = reinterpret_cast<const unsigned char *>(sends[0]->slot);
        // Only addresses are compared: the three slots must start at offsets 0, 25 and 50 from the
        // first. The slots themselves are not read.
        EXPECT_EQ(reinterpret_cast<const unsigned char *>(s.slot), first + 25 * i);
    }

    ASSERT_EQ(receives.size(), 3u);
    for (size_t i = 0; i < receives.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(receives[i]->handle, kHandle);
        // The token is the fourth word, at byte 12, where the receive hook looks for it; for the
        // second request it is 1001. The whole 40-byte record is compared, so the other words are
        // fixed as well.
        const uint32_t expected[10] = {1, 0, 1, kTokenBase + static_cast<uint32_t>(i), 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(receives[i]->record.size(), sizeof expected);
        EXPECT_EQ(memcmp(receives[i]->record.data(), expected, sizeof expected), 0);
    }
}

// A service that fills fewer entries than it counted: the entries it left
// read as SAP 0, so nothing is sent to or awaited from a stale value. The
// count hook leaves a freed block of the list's size full of non-zero bytes,
// which the C library hands out again for the list (ASan fills fresh blocks
// itself, and memcheck reports a read of unfilled entries).
TEST(MultiSapNotify, EntriesTheServiceLeftUnfilledAreNoConsumers) {
    constexpr uint32_t kCounted = 8;
    Consumers consumers({{30, false, {reply(0)}}, {12, false, {reply(0)}}});
    // Set after Consumers is built, because its constructor installs a count of 2. The send,
    // receive and drop hooks stay those of Consumers.
    hooks.num_consumers = [](const fake_zel::Call &) {
        void *stale = malloc(kCounted * sizeof(uint32_t));
        memset(stale, 0xAB, kCounted * sizeof(uint32_t));
        free(stale);
        return static_cast<int32_t>(kCounted);
    };
    // Fills two of the eight entries. It also replaces the hook that would insist on a count equal
    // to the size of the scripted list.
    hooks.consumers_list = [](const fake_zel::Call &, uint32_t *saps) {
        saps[0] = 30;
        saps[1] = 12;
        return 0;
    };
    uint32_t status = kUntouched;
    // A null payload with length 0 is a valid request. Once the replies are collected, the start
    // value of the status must have been replaced by 0.
    EXPECT_EQ(zel_multi_sap_notify(kHandle, kOpcode, nullptr, 0, 3, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(consumers.sent(), (std::vector<uint32_t>{30, 12}));
    EXPECT_EQ(consumers.awaited(), (std::vector<uint32_t>{30, 12}));
}

TEST(MultiSapNotify, FailuresBeforeTheFanOutLeaveTheStatusAlone) {
    struct Case {
        const char *what;
        int32_t count;
        int32_t list_result;
        int32_t result;
        std::vector<std::string> called;
    };
    // At 25 bytes a slot, 171798692 slots need 4294967300 bytes, which is 4 more than 2 to the
    // power of 32 and would wrap to a tiny size. One slot fewer still fits.
    const Case cases[] = {
        {"count fails", -1, 0, -1, {"zel_opc_num_consumers_get"}},
        {"list fails", 2, -1, -1, {"zel_opc_num_consumers_get", "zel_opc_consumers_list"}},
        {"no consumer: the list is still asked", 0, 0, 0, {"zel_opc_num_consumers_get", "zel_opc_consumers_list"}},
        // Slot array sizes beyond 32 bits, as on the card, are refused before
        // anything is allocated or listed.
        {"count whose slots overflow 32 bits", 171798692, 0, -1, {"zel_opc_num_consumers_get"}},
        {"largest count", INT_MAX, 0, -1, {"zel_opc_num_consumers_get"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_zel::reset();
        hooks.num_consumers = [&](const fake_zel::Call &call) {
            EXPECT_EQ(call.handle, kHandle);
            EXPECT_EQ(call.opcode, kOpcode);
            return c.count;
        };
        // Must not run for the two oversized counts; the comparison of names() below would show
        // the extra call.
        hooks.consumers_list = [&](const fake_zel::Call &call, uint32_t *saps) {
            EXPECT_EQ(call.value, static_cast<uint32_t>(c.count));
            for (int32_t i = 0; i < c.count; ++i) saps[i] = 40 + static_cast<uint32_t>(i);
            return c.list_result;
        };
        uint32_t status = kUntouched;
        EXPECT_EQ(zel_multi_sap_notify(kHandle, kOpcode, nullptr, 0, 3, &status), c.result);
        // Nothing was sent, so the caller's value stays, even in the case without consumers, where
        // the result is 0.
        EXPECT_EQ(status, kUntouched);
        EXPECT_EQ(fake_zel::names(), c.called);
    }
}

}  // namespace
