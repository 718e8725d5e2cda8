// The one error convention inside the library: a function returns a value
// of 0 or more, or -errno, and leaves errno alone. The exported C functions
// alone turn a failure into the C interface's -1 with errno set, here.
#pragma once

#include <errno.h>

namespace lcutil {

inline int errno_result(int result) {
    if (result >= 0) return result;
    errno = -result;
    return -1;
}

}  // namespace lcutil
