// Stand-in cycle timer: a 600 MHz counter that either follows the host's
// monotonic clock or stands where a test has put it.
#include <mutex>
#include <time.h>

#include "platform/timer.h"
#include "timer_sim.h"

namespace {

std::mutex lock;
bool stopped = false;
uint64_t stopped_cycles = 0;  // where the stopped clock stands
uint64_t run_base = 0;        // cycles when the clock was last let run...
uint64_t run_since_ns = 0;    // ...and the monotonic time at that moment

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ns_to_cycles(uint64_t ns) {
    constexpr uint64_t kNsPerMsec = 1000000u;
    return ns / kNsPerMsec * TIMER_SIM_CYCLES_PER_MSEC +
           ns % kNsPerMsec * TIMER_SIM_CYCLES_PER_MSEC / kNsPerMsec;
}

// The current count; the lock is held.
uint64_t cycles_now() {
    if (stopped) return stopped_cycles;
    if (run_since_ns == 0) return ns_to_cycles(monotonic_ns());  // never set: since boot
    return run_base + ns_to_cycles(monotonic_ns() - run_since_ns);
}

}  // namespace

extern "C" {

uint64_t timer_get_cycles(void) {
    std::lock_guard<std::mutex> guard(lock);
    return cycles_now();
}

uint64_t timer_diff_cycle_in_msec(uint64_t later, uint64_t earlier) {
    return (later - earlier) / TIMER_SIM_CYCLES_PER_MSEC;
}

void timer_sim_set_msec(uint64_t msec) {
    std::lock_guard<std::mutex> guard(lock);
    stopped = true;
    stopped_cycles = msec * TIMER_SIM_CYCLES_PER_MSEC;
}

void timer_sim_move_msec(int64_t delta) {
    std::lock_guard<std::mutex> guard(lock);
    stopped_cycles = cycles_now() + static_cast<uint64_t>(delta) * TIMER_SIM_CYCLES_PER_MSEC;
    stopped = true;
}

void timer_sim_run(void) {
    std::lock_guard<std::mutex> guard(lock);
    run_base = cycles_now();
    run_since_ns = monotonic_ns();
    stopped = false;
}

}  // extern "C"
