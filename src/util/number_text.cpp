// Numbers written in a base, and hexadecimal texts turned into bytes.
#include <cstring>

#include "lcutil/util.h"

namespace {

// Not a digit in any base that is accepted.
constexpr int kNotADigit = 255;
constexpr int kMinBase = 2;
constexpr int kMaxBase = 16;

// The value of a digit in bases up to 16, either case; kNotADigit for
// anything else, whatever the caller's locale.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return kNotADigit;
}

}  // namespace

extern "C" {

int ascii2num(const char *text, int base, uint32_t *out, int max_digits) {
    // In a base above 255 the terminator's "not a digit" would pass as a
    // digit and the scan would run past the text, so such a base is refused
    // before anything is read.
    if (base < kMinBase || base > kMaxBase) return -1;
    const char *p = text;
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;

    uint32_t number = 0;
    int digits = 0;
    for (;;) {
        // The terminating NUL is no digit, so a text without digits fails.
        const int value = digit_value(*p);
        if (value >= base) return -1;
        number = number * static_cast<uint32_t>(base) + static_cast<uint32_t>(value);
        ++digits;
        if (max_digits != 0 && digits == max_digits) break;
        if (p[1] == '\0') break;
        ++p;
    }
    *out = number;
    return digits;
}

int str2hex(const char *text, unsigned char *out, int len) {
    const size_t n = strlen(text);
    if (n == 0 || n > 2 * static_cast<size_t>(len > 0 ? len : 0)) return -1;
    memset(out, 0, static_cast<size_t>(len));

    // From the end of the text: the last two digits are out[0]. A leftmost
    // digit without a partner is the low half of the last byte. The length
    // is counted in full, so texts longer than 255 digits are converted
    // whole rather than cut.
    size_t byte = 0;
    size_t right = n;  // just past the right-hand digit of the pair
    while (right > 0) {
        const int low = digit_value(text[right - 1]);
        if (low == kNotADigit) return -1;
        int high = 0;
        if (right >= 2) {
            high = digit_value(text[right - 2]);
            if (high == kNotADigit) return -1;
        }
        out[byte++] = static_cast<unsigned char>(high << 4 | low);
        right = right >= 2 ? right - 2 : 0;
    }
    return 0;
}

}  // extern "C"
