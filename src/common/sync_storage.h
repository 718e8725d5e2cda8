// Flushing every file system to storage, as the card's programs have always
// done it: several syncs in a row, a habit from kernels whose sync only
// started the writes. Each caller keeps its own count.
#pragma once

#include <unistd.h>

namespace lcutil {

inline void sync_storage(int times) {
    for (int i = 0; i < times; ++i) sync();
}

}  // namespace lcutil
