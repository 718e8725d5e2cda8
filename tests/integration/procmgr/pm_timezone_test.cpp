// Time-zone messages over the desk's messaging service: the option bit lands
// on the real handle, and a message received there sets "TZ", a payload
// without terminator included.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "desk.h"
#include "lcutil/procmgr.h"
#include "zel_sim.h"

namespace {

constexpr uint32_t kOpTimeZone = 3102;

TEST(TimeZoneOverTheService, SetUpMarksTheHandleAndMessagesSetTz) {
    SimDir dir;
    const int32_t receiver = zel_bind(2, -1, nullptr, "tz follower");
    const int32_t sender = zel_bind(2, -1, nullptr, "tz source");
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    zel_addr to;
    ASSERT_EQ(zel_sim_handle_addr(receiver, &to), 0);

    ASSERT_EQ(zel_options_set(receiver, kOpTimeZone, 0x3), 0);
    EXPECT_EQ(proc_mgr_process_message_init(receiver), 0);
    EXPECT_EQ(zel_options_get(receiver, kOpTimeZone), 0x13);

    // Another opcode is the caller's; then two time-zone messages, the second
    // one without its terminator.
    ASSERT_EQ(zel_send(sender, &to, 77, "x", 1, nullptr, 0, 0), 0);
    ASSERT_EQ(zel_send(sender, &to, kOpTimeZone, "JST-9", 6, nullptr, 0, 0), 0);
    ASSERT_EQ(zel_send(sender, &to, kOpTimeZone, "NZST-12NZDT", 7, nullptr, 0, 0), 0);
    setenv("TZ", "UTC", 1);
    const zel_recv_opts any = {};

    zel_msg msg;
    ASSERT_EQ(zel_recv(receiver, &msg, &any), 0);
    EXPECT_EQ(proc_mgr_process_message(receiver, &msg), -1);
    EXPECT_STREQ(getenv("TZ"), "UTC");
    EXPECT_EQ(msg.opcode, 77u);  // still the caller's, not dropped
    EXPECT_EQ(zel_drop(receiver, &msg), 0);

    ASSERT_EQ(zel_recv(receiver, &msg, &any), 0);
    EXPECT_EQ(proc_mgr_process_message(receiver, &msg), 0);
    EXPECT_STREQ(getenv("TZ"), "JST-9");
    EXPECT_EQ(msg.priv, nullptr);  // dropped: a second drop is refused
    EXPECT_EQ(zel_drop(receiver, &msg), -1);

    ASSERT_EQ(zel_recv(receiver, &msg, &any), 0);
    EXPECT_EQ(proc_mgr_process_message(receiver, &msg), 0);
    EXPECT_STREQ(getenv("TZ"), "NZST-12");

    EXPECT_EQ(zel_unbind(sender, 0), 0);
    EXPECT_EQ(zel_unbind(receiver, 0), 0);
    unsetenv("TZ");
}

}  // namespace
