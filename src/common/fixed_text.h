// Formatting into a fixed buffer where a text cut short would be wrong: a
// cut path names another file and a cut command line runs another command,
// so a text that does not fit is refused whole. Where a text always fits
// its buffer (a number, a listed driver's name) or its contract cuts it (a
// trace line, an event text), snprintf alone serves.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

namespace lcutil {

class FixedText {
public:
    // Starts empty; the text lives in buffer, size bytes with its terminator.
    FixedText(char *buffer, size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }
    template <size_t N>
    explicit FixedText(char (&buffer)[N]) : FixedText(buffer, N) {}
    FixedText(const FixedText &) = delete;
    FixedText &operator=(const FixedText &) = delete;

    // Appends one formatted piece; false, then and for every later piece,
    // once the text does not fit.
    __attribute__((format(printf, 2, 3))) bool add(const char *format, ...) {
        va_list args;
        va_start(args, format);
        const bool added = vadd(format, args);
        va_end(args);
        return added;
    }

    bool vadd(const char *format, va_list args) {
        if (!fits_) return false;
        const size_t room = size_ - length_;
        const int n = vsnprintf(buffer_ + length_, room, format, args);
        if (n < 0 || static_cast<size_t>(n) >= room) {
            fits_ = false;
            return false;
        }
        length_ += static_cast<size_t>(n);
        return true;
    }

    bool fits() const { return fits_; }

private:
    char *buffer_;
    size_t size_;
    size_t length_ = 0;
    bool fits_ = true;
};

}  // namespace lcutil
