// The repeating timeout on a fake cycle timer whose clock the test moves.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "lcutil/util.h"
#include "platform/timer.h"

namespace {

// A whole factor makes the conversion exact both ways: 100200 ms becomes 100200000 cycles and
// divides back to 100200.
constexpr uint64_t kCyclesPerMsec = 1000;

// State shared by the tests and the two timer functions below: a test sets msec, while the
// functions count clock reads and log the argument pairs of each conversion.
struct FakeTimer {
    uint64_t msec = 0;
    int reads = 0;
    std::vector<std::pair<uint64_t, uint64_t>> diffs;
} timer;

}  // namespace

// Defined outside the unnamed namespace, which would give it internal linkage and hide it from the
// library's calls.
extern "C" uint64_t timer_get_cycles(void) {
    ++timer.reads;
    return timer.msec * kCyclesPerMsec;
}

extern "C" uint64_t timer_diff_cycle_in_msec(uint64_t later, uint64_t earlier) {
    timer.diffs.push_back({later, earlier});
    return (later - earlier) / kCyclesPerMsec;
}

namespace {

class Timeout : public ::testing::Test {
protected:
    // The fake timer is global, so without this reset the time, read count and logged pairs of one
    // test would reach the next.
    void SetUp() override { timer = FakeTimer(); }

    void at_second(double s) { timer.msec = static_cast<uint64_t>(s * 1000); }

    // One call; checks its result and both words afterwards.
    void expect_call(int period, int result, int start, int remaining) {
        // Both words carry over from call to call, so the order of calls within a test matters.
        EXPECT_EQ(get_next_time_out_value(period, &start_, &remaining_), result);
        EXPECT_EQ(start_, start);
        EXPECT_EQ(remaining_, remaining);
    }

    // A start of 0 means no period has begun; -12345 is a remainder no test expects, so a missing
    // store shows.
    int start_ = 0;
    int remaining_ = -12345;
};

TEST_F(Timeout, PeriodOfTenSeconds) {
    at_second(100.2);
    expect_call(10, 0, 100, 10);    // first call: the period begins
    // One conversion measured from cycle 0, so the seconds are absolute, not the time since the
    // last call.
    EXPECT_EQ(timer.diffs.size(), 1u);
    EXPECT_EQ(timer.diffs[0].first, 100200 * kCyclesPerMsec);
    EXPECT_EQ(timer.diffs[0].second, 0u);
    at_second(100.9);
    expect_call(10, 0, 100, 10);    // same second
    at_second(104);
    expect_call(10, 0, 100, 6);
    at_second(109.999);
    expect_call(10, 0, 100, 1);
    at_second(110);
    expect_call(10, 1, 110, 10);    // exactly 10 seconds: a new period
    at_second(119);
    expect_call(10, 0, 110, 1);
    at_second(120);
    expect_call(10, 1, 120, 10);
}

TEST_F(Timeout, LateCallStartsTheNextPeriodItself) {
    at_second(100);
    expect_call(10, 0, 100, 10);
    at_second(125);
    expect_call(10, 1, 125, 10);    // no catch-up of the missed periods
    at_second(134);
    expect_call(10, 0, 125, 1);
    at_second(135);
    expect_call(10, 1, 135, 10);
}

TEST_F(Timeout, SameSecondKeepsTheWholePeriodWhateverItIs) {
    for (int period : {10, 0, -5}) {
        SCOPED_TRACE(period);
        // Makes the next call a first call again for each period.
        start_ = 0;
        at_second(50);
        expect_call(period, 0, 50, period);
        at_second(50.7);
        expect_call(period, 0, 50, period);
    }
}

TEST_F(Timeout, PeriodZeroRunsOutEverySecond) {
    at_second(7);
    expect_call(0, 0, 7, 0);
    at_second(8);
    expect_call(0, 1, 8, 0);
    at_second(8.5);
    expect_call(0, 0, 8, 0);
    at_second(20);
    expect_call(0, 1, 20, 0);
}

TEST_F(Timeout, ClockGoingBackwardsStartsANewPeriod) {
    at_second(100);
    expect_call(10, 0, 100, 10);
    at_second(97);
    // The signed difference is -3, yet the period ends and restarts at 97; at 101 the remainder is
    // 10 - 4 = 6.
    expect_call(10, 1, 97, 10);
    at_second(101);
    expect_call(10, 0, 97, 6);
}

TEST_F(Timeout, SecondZeroLeavesTheTrackerNotStarted) {
    at_second(0.5);
    // The stored start of 0 looks like no start, so the call at second 3 begins a period instead
    // of leaving 7.
    expect_call(10, 0, 0, 10);
    at_second(3);
    expect_call(10, 0, 3, 10);      // the period starts only now
    at_second(12);
    expect_call(10, 0, 3, 1);
}

TEST_F(Timeout, SecondsAreTheLow32BitsOfTheMilliseconds) {
    // Seconds of every 16-bit part of the quotient: the division runs in
    // 16-bit steps.
    const struct {
        uint64_t msec;
        int seconds;
    } cases[] = {
        {((uint64_t{1} << 32) + 42) * 1000 + 999, 42},
        {0x12345ull * 1000 + 500, 0x12345},                        // some 20 hours
        {0x7654321full * 1000 + 1, 0x7654321f},
        {((uint64_t{0xabc} << 32) + 0x10002) * 1000 + 999, 0x10002},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msec);
        start_ = 0;
        // Set directly because at_second takes a double, which cannot hold the last case exactly;
        // its cycle count still fits 64 bits.
        timer.msec = c.msec;
        expect_call(10, 0, c.seconds, 10);
    }
}

TEST_F(Timeout, NullPointersAreReportedAndNothingIsStored) {
    at_second(100);
    int word = 77;
    for (int which = 0; which < 2; ++which) {
        StreamCapture out;
        const int result = which == 0 ? get_next_time_out_value(10, nullptr, &word)
                                      : get_next_time_out_value(10, &word, nullptr);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out.finish(), "ERROR:(get_next_time_out_value) NULL pointers passed\n");
        EXPECT_EQ(word, 77);
    }
    // The pointers are checked before the clock is read.
    EXPECT_EQ(timer.reads, 0);
}

}  // namespace
