// The one owner of a descriptor or a stream that the library opened itself:
// it closes what it holds when it goes out of scope.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace lcutil {

template <typename Handle, Handle kEmpty, int (*kClose)(Handle)>
class Owner {
public:
    explicit Owner(Handle handle = kEmpty) : handle_(handle) {}
    // A close on the way out keeps the errno of the step that failed before
    // it, which the caller still has to report.
    ~Owner() {
        const int saved = errno;
        close();
        errno = saved;
    }
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != kEmpty; }

    // Takes handle over, closing what was held before.
    void reset(Handle handle) {
        close();
        handle_ = handle;
    }

    // Gives the handle up without closing it: another owner took it over.
    Handle release() {
        const Handle handle = handle_;
        handle_ = kEmpty;
        return handle;
    }

    // Closes now; the result of the close, 0 when nothing was held.
    int close() {
        if (handle_ == kEmpty) return 0;
        const int result = kClose(handle_);
        handle_ = kEmpty;
        return result;
    }

private:
    Handle handle_;
};

using OwnedFd = Owner<int, -1, ::close>;
using OwnedStream = Owner<FILE *, nullptr, ::fclose>;

}  // namespace lcutil
