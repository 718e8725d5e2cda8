// Number texts in any base: the count of digits, the value (against a plain
// positional reading of the same digits, wrapping at 32 bits) and that the
// output is left alone on failure.
#include <string>

#include "fuzz_input.h"
#include "lcutil/util.h"

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const int base = in.byte();
    const int max_digits = in.byte() % 12;
    const std::string text = in.text();

    const uint32_t untouched = 0xA5A5A5A5u;
    uint32_t out = untouched;
    const int rc = ascii2num(text.c_str(), base, &out, max_digits);

    size_t pos = 0;
    if (base == 16 && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) pos = 2;
    uint32_t expected = 0;
    int count = 0;
    bool bad = false;
    do {
        const int value = pos < text.size() ? digit_value(text[pos]) : 255;
        if (value >= base) {
            bad = true;
            break;
        }
        expected = expected * static_cast<uint32_t>(base) + static_cast<uint32_t>(value);
        ++count;
        ++pos;
    } while (!(max_digits != 0 && count == max_digits) && pos < text.size());

    if (bad) {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(out == untouched);
    } else {
        FUZZ_CHECK(rc == count);
        FUZZ_CHECK(out == expected);
    }
    return 0;
}
