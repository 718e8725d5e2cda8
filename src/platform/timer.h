/* The card's cycle timer: a closed platform library, imported by the
 * library. The counter runs freely from 0; its rate is the timer's own. */
#ifndef LCUTIL_PLATFORM_TIMER_H
#define LCUTIL_PLATFORM_TIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The current value of the free-running cycle counter. */
uint64_t timer_get_cycles(void);

/* The milliseconds between two counts, later first; with earlier 0, the
 * time since the counter's zero. */
uint64_t timer_diff_cycle_in_msec(uint64_t later, uint64_t earlier);

#ifdef __cplusplus
}
#endif

#endif
