// Holds off thread cancellation for the scope of a call: a cancellation
// requested meanwhile acts at the caller's next cancellation point after
// the call, so a child is never left running unwaited and no file opened
// for it is left open. (The library is built without exceptions, so no
// cleanup would run if the thread were unwound in the middle of a call.)
#pragma once

#include <pthread.h>

namespace lcutil {

class CancelHold {
public:
    CancelHold() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~CancelHold() { pthread_setcancelstate(previous_, nullptr); }
    CancelHold(const CancelHold &) = delete;
    CancelHold &operator=(const CancelHold &) = delete;

private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace lcutil
