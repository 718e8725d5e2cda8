// A stream that the library opened itself and closes when it goes out of
// scope.
#pragma once

#include <stdio.h>

namespace lcutil {

class FileHandle {
public:
    FileHandle() = default;
    ~FileHandle() { close(); }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    // Opens path with mode; false when that fails.
    bool open(const char *path, const char *mode) {
        close();
        stream_ = fopen(path, mode);
        return stream_ != nullptr;
    }

    FILE *get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }

    // Closes now; the result of fclose, 0 when nothing was open.
    int close() {
        if (stream_ == nullptr) return 0;
        int result = fclose(stream_);
        stream_ = nullptr;
        return result;
    }

private:
    FILE *stream_ = nullptr;
};

}  // namespace lcutil
