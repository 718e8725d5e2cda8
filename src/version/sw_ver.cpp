// Version texts major.minor(maint[letter])[P patch]: parsing into a record
// and ordering two records.
#include <cstring>

#include "version/version_internal.h"

namespace {

// The remainder is the first run of non-blank characters after the
// maintenance number, cut to this many characters.
constexpr size_t kRemainderMax = 32;
constexpr char kClose[] = ")";
constexpr char kPatchMark[] = ")P";

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One number field: blanks before it are skipped, then one or more decimal
// digits whose value fits 32 bits. A sign or a larger value makes the text
// no version; the C library's own scan would take either, with a value
// that differs between C libraries. Moves p past the digits.
bool read_number(const char *&p, uint32_t *out) {
    while (is_blank(*p)) ++p;
    if (!is_digit(*p)) return false;
    uint32_t number = 0;
    for (; is_digit(*p); ++p) {
        if (__builtin_mul_overflow(number, 10u, &number) ||
            __builtin_add_overflow(number, static_cast<uint32_t>(*p - '0'), &number))
            return false;
    }
    *out = number;
    return true;
}

bool read_mark(const char *&p, char mark) {
    if (*p != mark) return false;
    ++p;
    return true;
}

// The first run of non-blank characters at or after p, cut to
// kRemainderMax characters; false when there is none.
bool read_remainder(const char *p, char (&remainder)[kRemainderMax + 1]) {
    while (is_blank(*p)) ++p;
    size_t n = 0;
    while (n < kRemainderMax && p[n] != '\0' && !is_blank(p[n])) {
        remainder[n] = p[n];
        ++n;
    }
    remainder[n] = '\0';
    return n > 0;
}

// The patch number after ")P" at p; characters after it are ignored.
bool read_patch(const char *p, uint32_t *patch) {
    if (strncmp(p, kPatchMark, sizeof kPatchMark - 1) != 0) return false;
    p += sizeof kPatchMark - 1;
    return read_number(p, patch);
}

int compare_unsigned(uint32_t a, uint32_t b) {
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;
}

void store_letter(sw_ver_t *ver, char letter) {
    ver->letter[0] = letter;
    ver->letter[1] = '\0';
    ver->has_letter = 1;
}

}  // namespace

int lcutil::parse_version(const char *text, sw_ver_t *ver) {
    ver->has_letter = 0;
    ver->has_patch = 0;
    ver->letter[0] = '\0';
    if (text == nullptr) return -1;

    const char *p = text;
    char remainder[kRemainderMax + 1];
    if (!read_number(p, &ver->major) || !read_mark(p, '.') || !read_number(p, &ver->minor) ||
        !read_mark(p, '(') || !read_number(p, &ver->maint) || !read_remainder(p, remainder))
        return -1;
    if (strcmp(remainder, kClose) == 0) return 0;

    // A letter and the closing parenthesis. The remainder holds no blank,
    // so its first character is the letter.
    if (strcmp(remainder + 1, kClose) == 0) {
        store_letter(ver, remainder[0]);
        return 0;
    }
    uint32_t patch;
    if (read_patch(remainder, &patch)) {
        ver->patch = patch;
        ver->has_patch = 1;
        return 0;
    }
    if (read_patch(remainder + 1, &patch)) {
        store_letter(ver, remainder[0]);
        ver->patch = patch;
        ver->has_patch = 1;
        return 0;
    }
    return -1;
}

int lcutil::compare_versions(const sw_ver_t *a, const sw_ver_t *b) {
    if (const int c = compare_unsigned(a->major, b->major)) return c;
    if (const int c = compare_unsigned(a->minor, b->minor)) return c;
    if (const int c = compare_unsigned(a->maint, b->maint)) return c;
    // No letter is the empty text, which orders before every letter.
    if (const int c = strcmp(a->letter, b->letter)) return c;
    if (a->has_patch && b->has_patch) return compare_unsigned(a->patch, b->patch);
    return compare_unsigned(a->has_patch ? 1u : 0u, b->has_patch ? 1u : 0u);
}

extern "C" {

int parse_sw_ver(const char *text, sw_ver_t *ver) { return lcutil::parse_version(text, ver); }

int compare_sw_ver(const sw_ver_t *a, const sw_ver_t *b) { return lcutil::compare_versions(a, b); }

}  // extern "C"
