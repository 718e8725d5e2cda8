// Texts of enumeration values from the caller's tables: a dense array
// indexed by value, and pairs sorted by value.
#include "lcutil/util.h"

extern "C" {

const char *lc_enum_string_linear_search(const char *const *strings, uint32_t count,
                                         uint32_t value) {
    return value < count ? strings[value] : nullptr;
}

const char *lc_enum_string_binary_search(const lc_enum_string_t *pairs, int32_t count,
                                         uint32_t value) {
    // Tested before count - 1 is formed, which would wrap for the lowest
    // count into a huge table.
    if (count <= 0) return nullptr;
    // Signed bounds, so that high may drop below low (and below 0) to end
    // the search; the values themselves compare unsigned.
    int32_t low = 0;
    int32_t high = count - 1;
    while (high >= low) {
        const int32_t middle = low + (high - low) / 2;
        const uint32_t found = pairs[middle].value;
        if (found > value) {
            high = middle - 1;
        } else if (found < value) {
            low = middle + 1;
        } else {
            return pairs[middle].str;
        }
    }
    return nullptr;
}

}  // extern "C"
