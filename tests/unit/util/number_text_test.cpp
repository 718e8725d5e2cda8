// Numbers read in a base, and hexadecimal texts turned into bytes least
// significant first.
#include <climits>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lcutil/util.h"

namespace {

constexpr uint32_t kUntouched = 0xdeadbeefu;

TEST(Ascii2Num, ConversionTable) {
    const struct {
        const char *text;
        int base, max_digits, result;
        uint32_t number;  // kUntouched when out must keep its value
    } cases[] = {
        {"123", 10, 0, 3, 123},
        {"0x1F", 16, 0, 2, 31},
        {"0X1f", 16, 0, 2, 31},
        {"1F", 16, 0, 2, 31},
        {"0x10", 10, 0, -1, kUntouched},
        {"0x", 16, 0, -1, kUntouched},
        {"", 10, 0, -1, kUntouched},
        {"12a", 10, 0, -1, kUntouched},
        {"12345", 10, 3, 3, 123},
        {"0x1234", 16, 2, 2, 18},
        {"777", 8, 0, 3, 511},
        {"78", 8, 0, -1, kUntouched},
        {"4294967296", 10, 0, 10, 0},
        {"4294967295", 10, 0, 10, 4294967295u},
        {"ffffffff", 16, 0, 8, 4294967295u},
        {"101", 2, 0, 3, 5},
        {"102", 2, 0, -1, kUntouched},
        {"12x", 10, 2, 2, 12},     // the digit limit stops before the bad character
        {"0", 10, 0, 1, 0},
        {" 1", 10, 0, -1, kUntouched},
        {"-1", 10, 0, -1, kUntouched},
        {"+1", 10, 0, -1, kUntouched},
        {"0x0x1", 16, 0, -1, kUntouched},  // one prefix only
        {"0x1F", 16, 1, 1, 1},     // the prefix is not a digit
        {"0b101", 2, 0, -1, kUntouched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base) + " max " +
                     std::to_string(c.max_digits));
        uint32_t out = kUntouched;
        EXPECT_EQ(ascii2num(c.text, c.base, &out, c.max_digits), c.result);
        EXPECT_EQ(out, c.number);
    }
}

// A base outside 2 to 16 is refused before the text is read. The texts sit
// at the very end of a readable page with an unreadable page right after
// it, so a read past a terminator faults; in a base of 256 or more the
// terminator would pass for a digit.
TEST(Ascii2Num, BaseOutsideTwoToSixteenReadsNothing) {
    const long page = sysconf(_SC_PAGESIZE);
    void *pages = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    char *guard = static_cast<char *>(pages) + page;
    ASSERT_EQ(mprotect(guard, static_cast<size_t>(page), PROT_NONE), 0);
    char *text = guard - 3;
    memcpy(text, "zz", 3);
    const char *empty = guard - 1;

    for (int base : {256, 257, 1000, 17, 36, 1, 0, -1, -16, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(base);
        uint32_t out = kUntouched;
        EXPECT_EQ(ascii2num(text, base, &out, 0), -1);
        EXPECT_EQ(ascii2num(empty, base, &out, 0), -1);
        EXPECT_EQ(ascii2num("1", base, &out, 1), -1);
        // "0" is a digit in every base, even one of 1.
        EXPECT_EQ(ascii2num("0", base, &out, 1), -1);
        EXPECT_EQ(out, kUntouched);
    }
    // The bounds themselves are bases like any other.
    uint32_t out = kUntouched;
    EXPECT_EQ(ascii2num(guard - 2, 16, &out, 0), -1);  // "z" is no digit
    memcpy(text, "ff", 3);
    EXPECT_EQ(ascii2num(text, 16, &out, 0), 2);
    EXPECT_EQ(out, 255u);
    memcpy(text, "11", 3);
    EXPECT_EQ(ascii2num(text, 2, &out, 0), 2);
    EXPECT_EQ(out, 3u);
    munmap(pages, static_cast<size_t>(2 * page));
}

using Bytes = std::vector<unsigned char>;
constexpr unsigned char kFill = 0xee;

struct HexCase {
    std::string text;
    int len;
    int result;
    Bytes bytes;  // out[0..len-1] afterwards
};

void expect_hex(const HexCase &c) {
    SCOPED_TRACE(c.text.substr(0, 40) + " into " + std::to_string(c.len));
    // One guard byte past the output shows any write beyond len.
    Bytes out(static_cast<size_t>(c.len) + 1, kFill);
    EXPECT_EQ(str2hex(c.text.c_str(), out.data(), c.len), c.result);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.bytes);
    EXPECT_EQ(out.back(), kFill);
}

TEST(Str2Hex, ConversionTable) {
    const HexCase cases[] = {
        {"1234", 2, 0, {0x34, 0x12}},
        {"abCD", 2, 0, {0xcd, 0xab}},
        {"00ff", 4, 0, {0xff, 0x00, 0x00, 0x00}},
        {"1234", 1, -1, {kFill}},
        {"", 4, -1, {kFill, kFill, kFill, kFill}},
        {"1g", 1, -1, {0x00}},
        {"0123456789abcdefABCDEF", 11, 0,
         {0xef, 0xcd, 0xab, 0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}},
        // A bad digit keeps the pairs right of it and clears the rest.
        {"zz5678", 4, -1, {0x78, 0x56, 0x00, 0x00}},
        {"12x4", 2, -1, {0x00, 0x00}},
        {"123 ", 2, -1, {0x00, 0x00}},
        {"0x12", 2, -1, {0x12, 0x00}},
        {"ab", 0, -1, {}},
    };
    for (const auto &c : cases) expect_hex(c);
}

TEST(Str2Hex, OddLengthPutsTheLeftmostDigitIntoTheLowHalfOfTheLastByte) {
    const HexCase cases[] = {
        {"abc", 2, 0, {0xbc, 0x0a}},
        {"abc", 3, 0, {0xbc, 0x0a, 0x00}},
        {"f", 1, 0, {0x0f}},
        {"12345", 3, 0, {0x45, 0x23, 0x01}},
        {"abc", 1, -1, {kFill}},           // 3 digits need 2 bytes
        {"gbc", 2, -1, {0xbc, 0x00}},      // the lone digit is checked too
    };
    for (const auto &c : cases) expect_hex(c);
}

TEST(Str2Hex, TextsLongerThan255DigitsAreConvertedWhole) {
    // 300 digits: "01" repeated, then "ff" at the right-hand end.
    std::string text;
    for (int i = 0; i < 149; ++i) text += "01";
    text += "ff";
    Bytes expected(150, 0x01);
    expected[0] = 0xff;
    expect_hex({text, 150, 0, expected});
    expect_hex({text, 149, -1, Bytes(149, kFill)});
}

}  // namespace
