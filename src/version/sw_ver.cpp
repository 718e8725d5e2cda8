// Version texts major.minor(maint[letter])[P patch]: parsing into a record
// and ordering two records.
#include <cstdio>
#include <cstring>

#include "lcutil/version.h"

namespace {

// The remainder is the first run of non-blank characters after the
// maintenance number, cut to this many characters.
constexpr size_t kRemainderMax = 32;
constexpr const char kClose[] = ")";

int compare_unsigned(uint32_t a, uint32_t b) {
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;
}

void store_letter(sw_ver_t *ver, const char *letter) {
    ver->letter[0] = letter[0];
    ver->letter[1] = '\0';
    ver->has_letter = 1;
}

}  // namespace

extern "C" {

int parse_sw_ver(const char *text, sw_ver_t *ver) {
    ver->has_letter = 0;
    ver->has_patch = 0;
    ver->letter[0] = '\0';
    if (text == nullptr) return -1;

    char remainder[kRemainderMax + 1];
    if (sscanf(text, "%u.%u(%u%32s", &ver->major, &ver->minor, &ver->maint, remainder) != 4)
        return -1;
    if (strcmp(remainder, kClose) == 0) return 0;

    // The letter is scanned into a buffer of its own: only a form that
    // accepts it keeps it in the record.
    char letter[2];
    char tail[kRemainderMax + 1];
    if (sscanf(remainder, "%1s%32s", letter, tail) == 2 && strcmp(tail, kClose) == 0) {
        store_letter(ver, letter);
        return 0;
    }
    if (sscanf(remainder, ")P%u", &ver->patch) == 1) {
        ver->has_patch = 1;
        return 0;
    }
    if (sscanf(remainder, "%1s)P%u", letter, &ver->patch) == 2) {
        store_letter(ver, letter);
        ver->has_patch = 1;
        return 0;
    }
    return -1;
}

int compare_sw_ver(const sw_ver_t *a, const sw_ver_t *b) {
    if (const int c = compare_unsigned(a->major, b->major)) return c;
    if (const int c = compare_unsigned(a->minor, b->minor)) return c;
    if (const int c = compare_unsigned(a->maint, b->maint)) return c;
    // No letter is the empty text, which orders before every letter.
    if (const int c = strcmp(a->letter, b->letter)) return c;
    if (a->has_patch && b->has_patch) return compare_unsigned(a->patch, b->patch);
    return compare_unsigned(a->has_patch ? 1u : 0u, b->has_patch ? 1u : 0u);
}

}  // extern "C"
