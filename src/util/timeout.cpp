// A repeating timeout on the card's cycle counter, all of whose state is
// the caller's pair of words.
#include <cstdio>

#include "lcutil/util.h"
#include "platform/timer.h"

namespace {

// The low 32 bits of n / 1000, in 16-bit steps whose dividends fit 32
// bits: a 64-bit division would pull libgcc's 1 KiB helper into the
// library on the card's 32-bit CPU. The steps take n's top 16 bits and move
// the rest up, since a shift by a varying count is a libgcc call there too.
uint32_t thousandths(uint64_t n) {
    uint32_t quotient = 0, remainder = 0;
    for (int step = 0; step < 4; ++step, n <<= 16) {
        const uint32_t dividend = (remainder << 16) | static_cast<uint32_t>(n >> 48);
        quotient = (quotient << 16) | dividend / 1000;
        remainder = dividend % 1000;
    }
    return quotient;
}

// Whole seconds since the counter's zero, cut to 32 bits.
int now_in_seconds() {
    const uint64_t msec = timer_diff_cycle_in_msec(timer_get_cycles(), 0);
    return static_cast<int>(thousandths(msec));
}

}  // namespace

extern "C" {

int get_next_time_out_value(int period, int *start, int *remaining) {
    if (start == nullptr || remaining == nullptr) {
        printf("ERROR:(%s) NULL pointers passed\n", __func__);
        return 0;
    }
    const int now = now_in_seconds();
    // A start of 0 means "not started"; within second 0 it stays so.
    if (*start == 0) *start = now;

    // Wrapping 32-bit arithmetic, as the counter's seconds wrap too.
    const uint32_t elapsed = static_cast<uint32_t>(now) - static_cast<uint32_t>(*start);
    const int left = static_cast<int>(static_cast<uint32_t>(period) - elapsed);
    *remaining = left;
    if (now == *start) {
        *remaining = period;
        return 0;
    }
    // Run out, or more left than a whole period because the clock went
    // backwards: a new period starts at this call.
    if (left <= 0 || left > period) {
        *remaining = period;
        *start = now;
        return 1;
    }
    return 0;
}

}  // extern "C"
