/* Heap allocation counter. The benchmark programs define malloc and its
 * relatives themselves and forward them to glibc, counting every allocation
 * and noting the ones whose caller lies inside liblcutil.so. With caller
 * attribution on, an allocation made further down on the library's behalf
 * is told apart too: by libc (fopen's stream, setenv's variable) or by a
 * platform service the library called (the desk's stand-ins). */
#pragma once

#include <cstdint>

namespace bench {

struct AllocCounts {
    uint64_t total = 0;        // allocations made by anyone in this process
    uint64_t by_library = 0;   // called directly from liblcutil.so
    uint64_t by_libc = 0;      // by libc, called from the library (attribution on)
    uint64_t by_platform = 0;  // by a platform service called from the library (attribution on)
    uint64_t freed = 0;        // blocks given back by anyone in this process

    AllocCounts operator-(const AllocCounts &o) const {
        return {total - o.total, by_library - o.by_library, by_libc - o.by_libc,
                by_platform - o.by_platform, freed - o.freed};
    }

    // Blocks allocated and not yet given back.
    uint64_t live() const { return total - freed; }
};

// The counts since the program started (all threads).
AllocCounts alloc_counts();

// True once the library's code range is known, so by_library is meaningful.
bool alloc_counter_knows_library();

// Walks the stack of every allocation that the library did not make itself,
// to find the ones made on its behalf. Slow: for counting, not for timing.
void alloc_counter_attribute_callers(bool on);

}  // namespace bench
