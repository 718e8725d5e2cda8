// Number texts in any base: the count of digits, the value (against a
// positional reading of the same digits, each valued by the C library's
// strtoul, wrapping at 32 bits) and that the output is left alone on
// failure. A base outside 2 to 16 is always refused.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "lcutil/util.h"

namespace {

// The value of c as a digit of base by the C library's reading of a
// one-character number; false when it is none.
bool c_library_digit(char c, int base, uint32_t *value) {
    const char text[2] = {c, '\0'};
    char *end = nullptr;
    const unsigned long v = strtoul(text, &end, base);
    if (end != text + 1) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const int base = static_cast<int>(in.byte()) - 8;  // -8 to 247
    const int max_digits = in.byte() % 12;
    const std::string text = in.text();

    const uint32_t untouched = 0xA5A5A5A5u;
    uint32_t out = untouched;
    const int rc = ascii2num(text.c_str(), base, &out, max_digits);
    if (base < 2 || base > 16) {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(out == untouched);
        return 0;
    }

    size_t pos = 0;
    if (base == 16 && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) pos = 2;
    uint32_t expected = 0;
    int count = 0;
    bool bad = false;
    do {
        uint32_t value = 0;
        if (pos >= text.size() || !c_library_digit(text[pos], base, &value)) {
            bad = true;
            break;
        }
        expected = expected * static_cast<uint32_t>(base) + value;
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
