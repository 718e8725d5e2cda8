// Failing the library's own calls of the C library, one at a time, through
// libfiu's failure points (libfiu's POSIX preload and fault_calls.c).
// Only a call made directly from liblcutil.so, on the thread that armed the
// point, in this process, counts: the stand-ins' calls, the test's own and
// any child's never fail.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace faults {

// What a failed call of the point stands for.
enum class Expect {
    kFailure,  // the function reports a failure
    kRetried,  // an interrupted call: the function retries and succeeds
};

struct Point {
    const char *call;  // the name the tables show
    const char *fiu_name;
    int error;  // the errno of the failed call
    Expect expect;
};

const std::vector<Point> &points();

// Enables every point; false with a reason when libfiu or the preloads
// are not in place.
bool start(std::string *why);

// How often body's library calls reach each point (indexed as points()).
std::vector<int> count_calls(const std::function<void()> &body);

// Runs body with the nth call of the point failing; true when the nth call
// was reached.
bool fail_nth(size_t point, int n, const std::function<void()> &body);

}  // namespace faults
