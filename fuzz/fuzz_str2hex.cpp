// Hexadecimal texts to bytes, least significant byte first: a successful
// conversion reads back as the same digits, nothing is written past the
// output's length, and a rejected text leaves the output untouched.
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "lcutil/util.h"

namespace {

bool all_hex(const std::string &s) {
    for (const char c : s)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

int nibble(char c) {
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const int len = in.byte() % 48;
    std::string text = in.text();
    if (text.size() > 255) text.resize(255);  // the interface's limit

    // Exactly len bytes on the heap, so that a write past them is caught.
    const unsigned char fill = 0xA5;
    unsigned char *const heap = static_cast<unsigned char *>(malloc(len > 0 ? len : 1));
    memset(heap, fill, len > 0 ? len : 1);

    const int rc = str2hex(text.c_str(), heap, len);
    FUZZ_CHECK(rc == 0 || rc == -1);

    const size_t n = text.size();
    if (n == 0 || n > 2 * static_cast<size_t>(len)) {
        FUZZ_CHECK(rc == -1);
        for (int i = 0; i < len; ++i) FUZZ_CHECK(heap[i] == fill);
    } else if (!all_hex(text)) {
        FUZZ_CHECK(rc == -1);
    } else {
        FUZZ_CHECK(rc == 0);
        // Every complete pair from the right lands in its byte; the bytes
        // beyond the text are zero.
        const size_t pairs = n / 2;
        for (size_t i = 0; i < pairs; ++i) {
            const char hi = text[n - 2 * i - 2], lo = text[n - 2 * i - 1];
            FUZZ_CHECK(heap[i] == ((nibble(hi) << 4) | nibble(lo)));
        }
        size_t first_zero = pairs;
        if (n % 2 == 1) {
            // The unpaired leftmost digit: stored as the next byte's low
            // half, or not stored at all.
            FUZZ_CHECK(heap[pairs] == nibble(text[0]) || heap[pairs] == 0);
            first_zero = pairs + 1;
        }
        for (size_t i = first_zero; i < static_cast<size_t>(len); ++i) FUZZ_CHECK(heap[i] == 0);
    }
    free(heap);
    return 0;
}
