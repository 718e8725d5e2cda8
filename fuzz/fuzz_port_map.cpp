// Port maps to text: the text, read back into a map, gives the same ports;
// its runs are ascending and maximal; its length is the result and fits the
// 144 bytes that callers provide.
#include <cstring>

#include "fuzz_input.h"
#include "lcutil/util.h"

namespace {

// Reads "a-b, c, ..." back into a map; aborts on anything else.
uint64_t read_back(const char *text) {
    uint64_t map = 0;
    const char *p = text;
    int last_port = -1;  // no run yet
    while (*p != '\0') {
        if (p != text) {
            FUZZ_CHECK(p[0] == ',' && p[1] == ' ');
            p += 2;
        }
        char *end = nullptr;
        const long first = strtol(p, &end, 10);
        FUZZ_CHECK(end != p);
        long last = first;
        p = end;
        if (*p == '-') {
            last = strtol(p + 1, &end, 10);
            FUZZ_CHECK(end != p + 1 && last > first);
            p = end;
        }
        // Runs ascend with a gap between them, else they would be one run.
        FUZZ_CHECK(first >= 1 && last <= 64 && first > last_port + 1);
        for (long port = first; port <= last; ++port) map |= uint64_t{1} << (port - 1);
        last_port = static_cast<int>(last);
    }
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const uint64_t map = (uint64_t{in.word()} << 32) | in.word();

    // Exactly 144 bytes on the heap, the documented room for any map.
    char *out = static_cast<char *>(malloc(144));
    const int length = get_port_num_string_from_bit_map(map, out);
    FUZZ_CHECK(length >= 0 && length <= 143);
    FUZZ_CHECK(strlen(out) == static_cast<size_t>(length));
    FUZZ_CHECK(read_back(out) == map);
    free(out);
    return 0;
}
