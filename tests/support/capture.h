// Captures what the code under test writes to a standard stream (by
// descriptor, so printf from the library and output of children both land).
#pragma once

#include <string>

class StreamCapture {
public:
    explicit StreamCapture(int fd = 1);
    ~StreamCapture();
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;

    // Stops capturing (once) and returns everything written so far.
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};
