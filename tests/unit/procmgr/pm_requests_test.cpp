// Process-manager requests against the recording fake of the messaging
// service: what is bound, sent and unbound, byte for byte, and what is printed.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "capture.h"
#include "fake_zel.h"
#include "lcutil/procmgr.h"
#include "test_kit.h"

namespace {

using fake_zel::calls;
using fake_zel::hooks;

class PmRequests : public ::testing::Test {
protected:
    // Drops the calls and hooks of the previous test. Looping tests reset again for each case,
    // because expect_request looks for its triple at calls[0] to calls[2].
    void SetUp() override { fake_zel::reset(); }

    // Checks the bind / send / unbind triple of one request.
    void expect_request(const char *bind_name, uint32_t opcode) {
        // An ASSERT, because the lines below index three calls: a wrong number or order of calls
        // leaves the helper before they are read.
        ASSERT_EQ(fake_zel::names(), (std::vector<std::string>{"zel_bind", "zel_send", "zel_unbind"}));
        const auto &bind = calls[0];
        EXPECT_EQ(bind.kind, 2);
        EXPECT_EQ(bind.sap, -1);
        EXPECT_EQ(bind.name, bind_name);
        const auto &send = calls[1];
        // With no bind hook set, the fake's bind hands out handle 3, so send and unbind must both
        // pass on that very handle. A test that hooks the bind can't use this helper for its
        // handles.
        EXPECT_EQ(send.handle, 3);
        EXPECT_EQ(send.dest.node, kPmNode);
        EXPECT_EQ(send.dest.sap, kPmSap);
        EXPECT_EQ(send.opcode, opcode);
        EXPECT_EQ(send.slot, nullptr);
        EXPECT_EQ(send.flags, 0u);
        EXPECT_EQ(send.reserved, 0u);
        EXPECT_EQ(calls[2].handle, 3);
        EXPECT_EQ(calls[2].flags, 0u);
    }
};

// One request that takes no arguments. The text in what labels a failing case, and opcode is what
// the send must carry.
struct SimpleCase {
    const char *what;
    int32_t (*fn)();
    uint32_t opcode;
};

TEST_F(PmRequests, SimpleRequestsSendTheirOpcodeWithoutPayload) {
    const SimpleCase cases[] = {
        {"shutdown", proc_mgr_zel_shutdown_pm, 405},
        {"partial stop", proc_mgr_zel_partial_stop, 410},
        {"partial start", proc_mgr_zel_partial_start, 411},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_zel::reset();
        // 17 is neither 0 nor -1, so getting it back shows that the send's own result is returned,
        // not a fixed value or the unbind's result.
        hooks.send = [](const fake_zel::Call &) { return 17; };
        // The capture starts before the request is made, so an empty text from finish() means that
        // the request printed nothing.
        StreamCapture out;
        EXPECT_EQ(c.fn(), 17);
        EXPECT_EQ(out.finish(), "");
        expect_request("ProcMgr Command", c.opcode);
        EXPECT_TRUE(calls[1].payload_null);
        EXPECT_EQ(calls[1].len, 0u);
    }
}

// value is the argument of the call; on and sent are the switch byte and the word expected in the
// payload.
struct HeartbeatCase {
    int32_t (*fn)(uint32_t);
    uint32_t value;
    uint8_t on;
    uint32_t sent;
};

TEST_F(PmRequests, HeartbeatPayloadCarriesSwitchAndValue) {
    // An argument of 0xFFFFFFFF goes out as 0xDEADFACE, for on and off alike. Its neighbour
    // 0xFFFFFFFE goes out unchanged, which pins the replacement to that single value, and 0 is
    // sent as 0.
    const HeartbeatCase cases[] = {
        {proc_mgr_zel_hb_on, 30, 1, 30},
        {proc_mgr_zel_hb_on, 0xFFFFFFFFu, 1, 0xDEADFACEu},
        {proc_mgr_zel_hb_on, 0xFFFFFFFEu, 1, 0xFFFFFFFEu},
        {proc_mgr_zel_hb_off, 0xFFFFFFFFu, 0, 0xDEADFACEu},
        {proc_mgr_zel_hb_off, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        fake_zel::reset();
        EXPECT_EQ(c.fn(c.value), 0);
        // On and off share opcode 419, so only the first payload byte tells them apart.
        expect_request("ProcMgr Command", 419);
        const auto &p = calls[1].payload;
        // One switch byte and a four-byte word with no padding between them make 5 bytes. The size
        // is asserted before p is indexed.
        ASSERT_EQ(p.size(), 5u);
        EXPECT_EQ(p[0], c.on);
        uint32_t word;
        memcpy(&word, &p[1], 4);  // unaligned word in host order
        EXPECT_EQ(word, c.sent);
    }
}

// code is the word expected behind the path field of the payload.
struct AppCase {
    int32_t (*fn)(const char *, uint32_t);
    const char *bind_name;
    uint32_t opcode;
    uint32_t code;
};

TEST_F(PmRequests, ApplicationRequestsNameOpcodeAndCode) {
    // The ent requests reuse the bind name and opcode of the app requests: start_app and start_ent
    // both bind as "ProcMgr StartApp" and send 438, and only the codes 0 and 3 differ.
    const AppCase cases[] = {
        {proc_mgr_zel_start_app, "ProcMgr StartApp", 438, 0},
        {proc_mgr_zel_stop_app, "ProcMgr StopApp", 439, 1},
        {proc_mgr_zel_load_conf, "ProcMgr LoadConf", 440, 2},
        {proc_mgr_zel_start_ent, "ProcMgr StartApp", 438, 3},
        {proc_mgr_zel_stop_ent, "ProcMgr StopApp", 439, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        fake_zel::reset();
        // Only the unbind is hooked, so the 5 can come from nowhere else. Application requests
        // return the unbind's result, while the simple and heartbeat requests return the send's.
        hooks.unbind = [](const fake_zel::Call &) { return 5; };
        StreamCapture out;
        EXPECT_EQ(c.fn("/isan/bin/app", 13), 5);
        EXPECT_EQ(out.finish(), "");
        expect_request(c.bind_name, c.opcode);
        const auto &p = calls[1].payload;
        // 64 bytes of path field plus the four-byte code at offset 64.
        ASSERT_EQ(p.size(), 68u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.data())), "/isan/bin/app");
        uint32_t code;
        memcpy(&code, &p[64], 4);
        EXPECT_EQ(code, c.code);
    }
}

struct PathCase {
    const char *path;
    uint32_t len;
    std::string field;  // the text part of the 64-byte field
};

TEST_F(PmRequests, PathFieldHoldsAtMostLenBytesThenZeros) {
    // 63 is the longest accepted length and leaves the last byte of the field zero. The string is
    // declared before the table because the table keeps its c_str() pointer.
    const std::string long63(63, 'x');
    // The copy ends at len or at the terminator, whichever comes first: length 4 cuts
    // "/bin/abcdef" to "/bin", while length 40 still takes only the six characters of "/bin/a".
    const PathCase cases[] = {
        {"/bin/abcdef", 4, "/bin"},
        {"/bin/a", 40, "/bin/a"},
        {"/bin/a", 0, ""},
        {long63.c_str(), 63, long63},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        fake_zel::reset();
        EXPECT_EQ(proc_mgr_zel_start_app(c.path, c.len), 0);
        ASSERT_EQ(calls.size(), 3u);
        const auto &p = calls[1].payload;
        ASSERT_EQ(p.size(), 68u);
        // The expected field starts as 64 zeros, so comparing it whole also catches stray bytes
        // behind the text.
        std::vector<uint8_t> field(64, 0);
        memcpy(field.data(), c.field.data(), c.field.size());
        EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 64), field);
    }
}

struct RejectCase {
    const char *what;
    int32_t (*fn)(const char *, uint32_t);
    const char *path;
    uint32_t len;
    const char *printed;
};

TEST_F(PmRequests, RejectedRequestsPrintAndSendNothing) {
    // The rows fix the order of the checks: null path, then length, then unsupported command. A
    // null path with length 500 reports only the null path, and unload_conf with length 64 reports
    // only the length. A length of 0xFFFFFFFF is refused as too long although it is printed as -1.
    const RejectCase cases[] = {
        {"null path", proc_mgr_zel_start_app, nullptr, 5,
         "pm_zel_cmd_util:471:ERROR *** application pathname pointer = NULL\n"},
        {"null path before bad length", proc_mgr_zel_stop_ent, nullptr, 500,
         "pm_zel_cmd_util:471:ERROR *** application pathname pointer = NULL\n"},
        {"length 64", proc_mgr_zel_load_conf, "/x", 64,
         "pm_zel_cmd_util:477:ERROR *** application pathname expected length <= 63, actual length = 64\n"},
        {"length all ones", proc_mgr_zel_start_app, "/x", 0xFFFFFFFFu,
         "pm_zel_cmd_util:477:ERROR *** application pathname expected length <= 63, actual length = -1\n"},
        {"bad length before unsupported", proc_mgr_zel_unload_conf, "/x", 64,
         "pm_zel_cmd_util:477:ERROR *** application pathname expected length <= 63, actual length = 64\n"},
        {"unload", proc_mgr_zel_unload_conf, "/etc/app.conf", 13,
         "pm_zel_cmd_util:503:ERROR *** unsupported command\n"},
        {"unload null", proc_mgr_zel_unload_conf, nullptr, 13,
         "pm_zel_cmd_util:471:ERROR *** application pathname pointer = NULL\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_zel::reset();
        StreamCapture out;
        EXPECT_EQ(c.fn(c.path, c.len), -1);
        EXPECT_EQ(out.finish(), c.printed);
        // The refusal comes before the bind, so there is no handle to release.
        EXPECT_TRUE(calls.empty());
    }
}

// The service's handles are those not negative: 0 is one like any other.
TEST_F(PmRequests, ApplicationRequestOnHandleZeroIsSent) {
    hooks.bind = [](const fake_zel::Call &) { return 0; };
    StreamCapture out;
    EXPECT_EQ(proc_mgr_zel_start_app("/a", 2), 0);
    EXPECT_EQ(out.finish(), "");
    ASSERT_EQ(fake_zel::names(), (std::vector<std::string>{"zel_bind", "zel_send", "zel_unbind"}));
    EXPECT_EQ(calls[1].handle, 0);
    EXPECT_EQ(calls[2].handle, 0);
}

// Four steps in one test, each with a fresh fake, since a hook left over from the step before
// would change the outcome. The expected texts hold Linux errno numbers: ENOSPC is 28, EAGAIN 11
// and EBADF 9.
TEST_F(PmRequests, ApplicationFailuresFollowTheFailureTable) {
    // Bind fails: reported with errno, nothing sent or unbound.
    hooks.bind = [](const fake_zel::Call &) { errno = ENOSPC; return -1; };
    {
        // The block ends this capture before the next step opens its own.
        StreamCapture out;
        EXPECT_EQ(proc_mgr_zel_start_app("/a", 2), -1);
        EXPECT_EQ(out.finish(), "pm_zel_cmd_util:507:ERROR *** zel_bind() unsuccessful, errno=28\n");
        EXPECT_EQ(fake_zel::names(), std::vector<std::string>{"zel_bind"});
    }

    // Send fails, unbind succeeds: reported, the unbind's result stands.
    fake_zel::reset();
    hooks.send = [](const fake_zel::Call &) { errno = EAGAIN; return -1; };
    hooks.unbind = [](const fake_zel::Call &) { return 0; };
    {
        StreamCapture out;
        EXPECT_EQ(proc_mgr_zel_stop_app("/a", 2), 0);
        EXPECT_EQ(out.finish(), "pm_zel_cmd_util:518:ERROR *** zel_send() unsuccessful, errno=11\n");
        EXPECT_EQ(calls.size(), 3u);
    }

    // Unbind fails: reported, its negative result returned.
    fake_zel::reset();
    // -4 rather than -1 shows that the unbind's own value is returned, not a general failure code.
    hooks.unbind = [](const fake_zel::Call &) { errno = EBADF; return -4; };
    {
        StreamCapture out;
        EXPECT_EQ(proc_mgr_zel_load_conf("/a", 2), -4);
        EXPECT_EQ(out.finish(), "pm_zel_cmd_util:523:ERROR *** zel_unbind() unsuccessful, errno=9\n");
    }

    // Both fail: both reported, in order.
    fake_zel::reset();
    hooks.send = [](const fake_zel::Call &) { errno = EAGAIN; return -1; };
    hooks.unbind = [](const fake_zel::Call &) { errno = EBADF; return -2; };
    {
        StreamCapture out;
        EXPECT_EQ(proc_mgr_zel_start_ent("/a", 2), -2);
        EXPECT_EQ(out.finish(),
                  "pm_zel_cmd_util:518:ERROR *** zel_send() unsuccessful, errno=11\n"
                  "pm_zel_cmd_util:523:ERROR *** zel_unbind() unsuccessful, errno=9\n");
    }
}

TEST_F(PmRequests, SimpleAndHeartbeatFailuresReturnTheSendsResultSilently) {
    // call takes no arguments, so the lambdas in the table fix the heartbeat's value at 7. They
    // capture nothing and therefore convert to plain function pointers.
    struct Case {
        const char *what;
        int32_t (*call)();
    };
    const Case cases[] = {
        {"shutdown", [] { return proc_mgr_zel_shutdown_pm(); }},
        {"heartbeat", [] { return proc_mgr_zel_hb_on(7); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A failed bind is not tested: send and unbind still run on its handle.
        fake_zel::reset();
        hooks.bind = [](const fake_zel::Call &) { return -1; };
        // -9 is returned only for a negative handle, so it proves that the send ran on the failed
        // bind's -1. It also differs from the -1 of bind and unbind.
        hooks.send = [](const fake_zel::Call &s) { return s.handle < 0 ? -9 : 0; };
        hooks.unbind = [](const fake_zel::Call &) { return -1; };
        StreamCapture out;
        EXPECT_EQ(c.call(), -9);
        EXPECT_EQ(out.finish(), "");
        ASSERT_EQ(fake_zel::names(), (std::vector<std::string>{"zel_bind", "zel_send", "zel_unbind"}));
        EXPECT_EQ(calls[1].handle, -1);
        EXPECT_EQ(calls[2].handle, -1);

        // A failed unbind does not change the send's result.
        fake_zel::reset();
        // The reset removed the earlier hooks, so the send succeeds again with 0 and only the
        // unbind fails.
        hooks.unbind = [](const fake_zel::Call &) { return -1; };
        EXPECT_EQ(c.call(), 0);
    }
}

}  // namespace
