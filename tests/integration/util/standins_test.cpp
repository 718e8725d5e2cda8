// The error texts and the timeout against the desk stand-ins of the
// device-error maps and the cycle timer.
#include <unistd.h>

#include <gtest/gtest.h>

#include "lcutil/util.h"
#include "timer_sim.h"

namespace {

// Packs the three fields without masking them: code(1, 2, 3) gives 0x00100000 | 0x200 | 3 =
// 0x00100203. A value above 255 would run into the selector.
uint32_t code(uint32_t id, uint32_t selector, uint32_t value) {
    return id << 20 | selector << 8 | value;
}

TEST(DeskDevErr, TextsOfTheStandInMaps) {
    EXPECT_STREQ(get_err_type_str(1), "Parity error");
    EXPECT_STREQ(get_err_type_str(10), "Thermal alarm");
    // EXPECT_EQ compares the pointers here, not the characters, so the answer must be
    // error_str_null itself.
    EXPECT_EQ(get_err_type_str(9), error_str_null);   // reserved: no text
    EXPECT_EQ(get_err_type_str(11), error_str_null);

    EXPECT_STREQ(deverrcode_to_str(code(1, 2, 3)), "MAC rx FIFO overflow");
    // The extra bits lie outside the three fields, 0xc01ff203 in all, and must not change the text
    // found.
    EXPECT_STREQ(deverrcode_to_str(code(1, 2, 3) | 0xc00ff000u), "MAC rx FIFO overflow");
    EXPECT_STREQ(deverrcode_to_str(code(1, 0, 0)), "L2 MAC table");
    EXPECT_STREQ(deverrcode_to_str(code(1, 1, 7)), "fabric link 7 lost sync");
    EXPECT_STREQ(deverrcode_to_str(code(1, 3, 2)), "PCIe completion timeout");
    EXPECT_EQ(deverrcode_to_str(code(7, 1, 0)), error_str_null);    // no text function
    EXPECT_EQ(deverrcode_to_str(code(1, 1, 8)), error_str_null);    // past the list
    EXPECT_EQ(deverrcode_to_str(code(4, 0, 0)), error_str_null);    // no such id
    EXPECT_EQ(deverrcode_to_str(code(1, 4, 0)), error_str_null);    // no such map
}

TEST(DeskTimer, TimeoutOnTheSetClock) {
    int start = 0, remaining = 0;
    // 3600250 ms is read as 3600 whole seconds. The zero start passed in makes the first call
    // begin a period instead of reporting one as over.
    timer_sim_set_msec(3600 * 1000 + 250);
    EXPECT_EQ(get_next_time_out_value(5, &start, &remaining), 0);
    EXPECT_EQ(start, 3600);
    EXPECT_EQ(remaining, 5);
    timer_sim_move_msec(3000);
    EXPECT_EQ(get_next_time_out_value(5, &start, &remaining), 0);
    EXPECT_EQ(remaining, 2);
    // The clock is now at 3605.250 s, so all 5 seconds are used up: the call reports expiry and
    // begins the next period at 3605.
    timer_sim_move_msec(2000);
    EXPECT_EQ(get_next_time_out_value(5, &start, &remaining), 1);
    EXPECT_EQ(start, 3605);
    EXPECT_EQ(remaining, 5);
    // Back to 3595.250 s, before the stored start. That too counts as expired, and the period
    // restarts from the earlier time.
    timer_sim_move_msec(-10000);
    EXPECT_EQ(get_next_time_out_value(5, &start, &remaining), 1);
    EXPECT_EQ(start, 3595);
}

TEST(DeskTimer, RunningClockMovesOn) {
    timer_sim_set_msec(1000);
    timer_sim_run();
    int start = 0, remaining = 0;
    EXPECT_EQ(get_next_time_out_value(1, &start, &remaining), 0);
    EXPECT_EQ(start, 1);
    // Sleeps past the one-second period. The clock then reads about 2.1 s, which leaves some 0.9 s
    // of delay before start would be 3.
    usleep(1100 * 1000);
    EXPECT_EQ(get_next_time_out_value(1, &start, &remaining), 1);
    EXPECT_EQ(start, 2);
}

}  // namespace
