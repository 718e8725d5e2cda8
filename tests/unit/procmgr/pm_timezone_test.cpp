// Time-zone messages against the recording fake: the once-per-process option
// set-up, and "TZ" taken from a payload that is never read past its end.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "fake_zel.h"
#include "fresh_process.h"
#include "lcutil/procmgr.h"

namespace {

using fake_zel::calls;
using fake_zel::hooks;

constexpr uint32_t kOpTimeZone = 3102;

struct OptionCase {
    uint32_t read;    // the word the service hands back, in its full register
    uint32_t stored;  // what the set-up must store
};

TEST(TimeZoneSetUp, SetsBit4AndKeepsOnlyTheLow16Bits) {
    const OptionCase cases[] = {
        {0x3, 0x13},
        {0x3 | 0x10000, 0x13},
        {0x0, 0x10},
        {0x10, 0x10},
        {0xFFFF, 0xFFFF},
        {0xFFFF0000u, 0x10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.read);
        in_fresh_process([&] {
            fake_zel::reset();
            hooks.options_get_wide = [&](const fake_zel::Call &) { return c.read; };
            EXPECT_EQ(proc_mgr_process_message_init(6), 0);
            ASSERT_EQ(fake_zel::names(), (std::vector<std::string>{"zel_options_get", "zel_options_set"}));
            EXPECT_EQ(calls[0].handle, 6);
            EXPECT_EQ(calls[0].opcode, kOpTimeZone);
            EXPECT_EQ(calls[1].handle, 6);
            EXPECT_EQ(calls[1].opcode, kOpTimeZone);
            EXPECT_EQ(calls[1].value, c.stored);
        });
    }
}

TEST(TimeZoneSetUp, HappensOncePerProcessWhateverTheServiceAnswered) {
    in_fresh_process([] {
        fake_zel::reset();
        hooks.options_get = [](const fake_zel::Call &) -> uint16_t { errno = EBADF; return 0; };
        hooks.options_set = [](const fake_zel::Call &) { errno = EBADF; return -1; };
        EXPECT_EQ(proc_mgr_process_message_init(6), 0);
        EXPECT_EQ(calls.size(), 2u);

        // Again, with the same handle and with another one: nothing is called.
        fake_zel::reset();
        EXPECT_EQ(proc_mgr_process_message_init(6), 0);
        EXPECT_EQ(proc_mgr_process_message_init(9), 0);
        EXPECT_TRUE(calls.empty());
    });
}

// A received message whose payload is exactly len bytes on the heap, so that
// a read past its end is a read past the allocation.
struct Message {
    std::unique_ptr<char[]> bytes;
    zel_msg msg{};

    Message(uint32_t opcode, const void *payload, uint32_t len) : bytes(new char[len > 0 ? len : 1]) {
        if (len > 0) memcpy(bytes.get(), payload, len);
        msg.opcode = opcode;
        msg.payload_len = len;
        msg.payload = bytes.get();
    }
    static Message text(const char *t) { return Message(kOpTimeZone, t, static_cast<uint32_t>(strlen(t) + 1)); }
};

class TimeZoneMessage : public ::testing::Test {
protected:
    void SetUp() override {
        fake_zel::reset();
        unsetenv("TZ");
    }
    void TearDown() override { unsetenv("TZ"); }

    // Offers the message; expects it applied and dropped on handle 4.
    void expect_applied(Message &m, const char *tz) {
        fake_zel::reset();
        EXPECT_EQ(proc_mgr_process_message(4, &m.msg), 0);
        ASSERT_NE(getenv("TZ"), nullptr);
        EXPECT_STREQ(getenv("TZ"), tz);
        ASSERT_EQ(fake_zel::names(), (std::vector<std::string>{"zel_opc_get", "zel_payload_get", "zel_drop"}));
        EXPECT_EQ(calls[2].handle, 4);
        EXPECT_EQ(calls[2].msg, &m.msg);
    }
};

TEST_F(TimeZoneMessage, SetsReplacesAndEmptiesTz) {
    // No set-up was made in this process: the message is applied all the same.
    Message first = Message::text("UTC");
    expect_applied(first, "UTC");
    Message second = Message::text("CET-1CEST,M3.5.0,M10.5.0/3");
    expect_applied(second, "CET-1CEST,M3.5.0,M10.5.0/3");
    Message empty = Message::text("");
    expect_applied(empty, "");
}

struct PayloadCase {
    const char *what;
    const char *bytes;
    uint32_t len;
    const char *tz;
};

TEST_F(TimeZoneMessage, TextEndsAtTheTerminatorOrTheEndOfThePayload) {
    const PayloadCase cases[] = {
        {"no terminator", "PST8PDT", 7, "PST8PDT"},
        {"terminator inside", "EST5\0EDT", 8, "EST5"},
        {"length shorter than the text", "JST-9xyz", 5, "JST-9"},
        {"empty payload", "GMT", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Message m(kOpTimeZone, c.bytes, c.len);
        expect_applied(m, c.tz);
    }
}

TEST_F(TimeZoneMessage, NullPayloadGivesTheEmptyText) {
    Message m(kOpTimeZone, "", 0);
    m.msg.payload = nullptr;
    expect_applied(m, "");
}

TEST_F(TimeZoneMessage, OtherOpcodesStayTheCallersAndLeaveTzAlone) {
    setenv("TZ", "UTC", 1);
    for (uint32_t opcode : {0u, 3101u, 3103u, 405u}) {
        SCOPED_TRACE(opcode);
        fake_zel::reset();
        Message m(opcode, "HST10", 6);
        const zel_msg before = m.msg;
        EXPECT_EQ(proc_mgr_process_message(4, &m.msg), -1);
        EXPECT_EQ(fake_zel::names(), std::vector<std::string>{"zel_opc_get"});
        EXPECT_EQ(memcmp(&before, &m.msg, sizeof before), 0);
        EXPECT_STREQ(getenv("TZ"), "UTC");
    }
}

}  // namespace
