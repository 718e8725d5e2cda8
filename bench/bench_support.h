/* Helpers shared by the benchmark programs. */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "alloc_counter.h"

namespace bench {

// Reports the heap allocations made inside the timed loop, per iteration:
// "allocs" by anyone in this process, "lib_allocs" by liblcutil.so itself
class AllocReport {
public:
    explicit AllocReport(benchmark::State &state) : state_(state), start_(alloc_counts()) {}
    ~AllocReport() {
        AllocCounts d = alloc_counts() - start_;
        state_.counters["allocs"] = per_iteration(d.total);
        state_.counters["lib_allocs"] = per_iteration(d.by_library);
    }
    AllocReport(const AllocReport &) = delete;
    AllocReport &operator=(const AllocReport &) = delete;

private:
    static benchmark::Counter per_iteration(uint64_t n) {
        return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
    }
    benchmark::State &state_;
    AllocCounts start_;
};

// Marks a row as the floor of its table: the report divides every row of the
// table by it.
inline void mark_floor(benchmark::State &state) { state.counters["floor"] = 1; }

}  // namespace bench
