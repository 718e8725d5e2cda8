// Control of the stand-in cycle timer. The clock runs with the host's
// monotonic clock until a test sets it; from then on it stands still and
// moves only when told, so a test can put it on any second it likes.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Cycles per millisecond of the stand-in counter (a 600 MHz clock).
#define TIMER_SIM_CYCLES_PER_MSEC 600000u

// Stops the clock at msec milliseconds after the counter's zero.
void timer_sim_set_msec(uint64_t msec);
// Moves the stopped clock by delta milliseconds (negative: backwards).
// Stops a running clock first, where it stands.
void timer_sim_move_msec(int64_t delta);
// Lets the clock run again from where it stands.
void timer_sim_run(void);

#ifdef __cplusplus
}
#endif
