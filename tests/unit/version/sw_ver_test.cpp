// Version texts: the accepted forms and what each leaves in the record, the
// texts that are rejected, and the order of parsed versions.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lcutil/version.h"

namespace {

// A record full of values that no parse of the texts below produces, so
// that every member a parse must write is seen to be written.
sw_ver_t dirty_record() {
    sw_ver_t v;
    v.major = v.minor = v.maint = v.patch = 0xdeadbeef;
    v.has_letter = v.has_patch = 7;
    v.letter[0] = '#';
    v.letter[1] = '#';
    return v;
}

sw_ver_t parsed(const std::string &text) {
    sw_ver_t v = dirty_record();
    EXPECT_EQ(parse_sw_ver(text.c_str(), &v), 0) << text;
    return v;
}

int sign(int x) { return (x > 0) - (x < 0); }

struct Accepted {
    std::string text;
    uint32_t major, minor, maint;
    const char *letter;
    int has_patch;
    uint32_t patch;
};

void expect_record(const Accepted &c) {
    SCOPED_TRACE(c.text);
    sw_ver_t v = dirty_record();
    ASSERT_EQ(parse_sw_ver(c.text.c_str(), &v), 0);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.maint, c.maint);
    EXPECT_STREQ(v.letter, c.letter);
    EXPECT_EQ(v.has_letter, c.letter[0] != '\0' ? 1 : 0);
    EXPECT_EQ(v.has_patch, c.has_patch);
    if (c.has_patch) {
        EXPECT_EQ(v.patch, c.patch);
    }
}

TEST(ParseSwVer, WorkedExamplesAreAccepted) {
    const Accepted cases[] = {
        {"4.0(1)", 4, 0, 1, "", 0, 0},
        {"4.0(1a)", 4, 0, 1, "a", 0, 0},
        {"4.0(1)P2", 4, 0, 1, "", 1, 2},
        {"4.0(1a)P2", 4, 0, 1, "a", 1, 2},
        {"12.2(33) built by release on node7", 12, 2, 33, "", 0, 0},
        {"4.0(1)P2x", 4, 0, 1, "", 1, 2},
        {"4.0(10b)", 4, 0, 10, "b", 0, 0},
    };
    for (const auto &c : cases) expect_record(c);
}

TEST(ParseSwVer, EdgeFormsAreAccepted) {
    const Accepted cases[] = {
        // Blanks before each number are skipped by its scan.
        {" 4. 0( 1)", 4, 0, 1, "", 0, 0},
        {"\t4.0(  1a)P3", 4, 0, 1, "a", 1, 3},
        // A build comment after the version does not change it.
        {"4.0(1a)P2 (build 1187, Tue Oct 3)", 4, 0, 1, "a", 1, 2},
        // A patch suffix after a blank is part of such a comment.
        {"4.0(1) P2", 4, 0, 1, "", 0, 0},
        // Any non-blank character is a letter, upper case too.
        {"4.0(1-)", 4, 0, 1, "-", 0, 0},
        {"4.0(1))", 4, 0, 1, ")", 0, 0},
        {"4.0(1Z)P9", 4, 0, 1, "Z", 1, 9},
        // Numbers are unsigned 32-bit.
        {"4294967295.4294967295(4294967295)P4294967295", 4294967295u, 4294967295u, 4294967295u,
         "", 1, 4294967295u},
        // Leading zeros are digits like any other, also past ten digits.
        {"004.000(0001)P02", 4, 0, 1, "", 1, 2},
        {"00000000004294967295.0(1)", 4294967295u, 0, 1, "", 0, 0},
        // A remainder of 40 characters is judged on its first 32 only.
        {"4.0(1)P2" + std::string(40, 'x'), 4, 0, 1, "", 1, 2},
        // A remainder of exactly 32 characters keeps its last digit; of 33
        // it loses it.
        {"4.0(1)P" + std::string(29, '0') + "7", 4, 0, 1, "", 1, 7},
        {"4.0(1)P" + std::string(30, '0') + "7", 4, 0, 1, "", 1, 0},
        {"4.0(1a)P" + std::string(28, '0') + "9", 4, 0, 1, "a", 1, 9},
    };
    for (const auto &c : cases) expect_record(c);
}

TEST(ParseSwVer, OtherTextsAreRejectedWithBothFlagsClear) {
    const std::string cases[] = {
        "4.0(1ab)",
        "4.0(1)N1",
        "4.0(1",
        "4.0",
        "",
        "4 .0(1)",      // a blank before the point
        "4.0 (1)",      // a blank before the opening parenthesis
        "4 0(1)",       // a blank instead of the point
        "4.0 1)",       // a blank instead of the opening parenthesis
        "4.0(1a)P",     // a patch suffix without its number
        "4.0(1)Px",
        "4.0(1ab)P2",
        "v4.0(1)",
        "4.0(1" + std::string(40, 'a'),
        // 31 letters and ")" fill the 32 characters, but are no letter.
        "4.0(1" + std::string(31, 'a') + ")",
    };
    for (const auto &text : cases) {
        SCOPED_TRACE(text);
        sw_ver_t v = dirty_record();
        EXPECT_EQ(parse_sw_ver(text.c_str(), &v), -1);
        EXPECT_EQ(v.has_letter, 0);
        EXPECT_EQ(v.has_patch, 0);
    }
}

// A sign or a value beyond 32 bits makes a field no number, so the text is
// no version. The C library's scan would take the sign ("-1" as 4294967295)
// and give the card and the desk different values for an overflow, so the
// same result on both is the point of this table.
TEST(ParseSwVer, SignedOrOversizedFieldsAreRejectedWithBothFlagsClear) {
    const std::string cases[] = {
        "-1.0(1)",
        "+4.0(1)",
        " -4.0(1)",
        "4.-0(1)",
        "4.+0(1)",
        "4.0(-1)",
        "4.0( +1a)",
        "4.0(1)P-1",
        "4.0(1)P+2",
        "4.0(1a)P-2",
        "4294967296.0(1)",
        "4.4294967296(1)",
        "4.0(4294967296)",
        "4.0(1)P4294967296",
        "4.0(1b)P4294967296",
        "18446744073709551617.0(1)",  // 2^64 + 1, which wraps to 1 in 64 bits
        "99999999999.0(1)",
    };
    for (const auto &text : cases) {
        SCOPED_TRACE(text);
        sw_ver_t v = dirty_record();
        EXPECT_EQ(parse_sw_ver(text.c_str(), &v), -1);
        EXPECT_EQ(v.has_letter, 0);
        EXPECT_EQ(v.has_patch, 0);
    }
}

TEST(ParseSwVer, NullTextIsRejected) {
    sw_ver_t v = dirty_record();
    EXPECT_EQ(parse_sw_ver(nullptr, &v), -1);
    EXPECT_EQ(v.has_letter, 0);
    EXPECT_EQ(v.has_patch, 0);
}

TEST(ParseSwVer, RejectedLetterDoesNotStayInTheRecord) {
    // "4.0(1)P2" first offers ")" as a letter to the letter form, which
    // rejects it; the patch form must then leave the letter empty.
    sw_ver_t v = parsed("4.0(1)P2");
    EXPECT_STREQ(v.letter, "");
    EXPECT_EQ(v.has_letter, 0);
}

TEST(CompareSwVer, OrderingListIsSorted) {
    const std::vector<std::string> oldest_first = {
        "4.0(1)", "4.0(1)P1", "4.0(1)P2", "4.0(1a)", "4.0(1a)P1",
        "4.0(1b)", "4.0(2)", "4.0(9)", "4.0(10)", "4.1(0)",
        "4.9(0)", "4.10(0)", "5.0(0)", "4294967295.0(0)",
    };
    std::vector<sw_ver_t> vers;
    for (const auto &t : oldest_first) vers.push_back(parsed(t));
    for (size_t i = 0; i < vers.size(); ++i) {
        for (size_t j = 0; j < vers.size(); ++j) {
            SCOPED_TRACE(oldest_first[i] + " against " + oldest_first[j]);
            EXPECT_EQ(sign(compare_sw_ver(&vers[i], &vers[j])), (i > j) - (i < j));
        }
    }
}

TEST(CompareSwVer, NamedPairs) {
    const struct {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"4.0(1)", "4.0(1)P1", -1},
        {"4.0(1)P2", "4.0(1)P1", 1},
        {"4.0(1)P5", "4.0(1a)", -1},   // a letter outranks any patch
        {"4.0(1Z)", "4.0(1a)", -1},    // letters compare as bytes
        {"4.0(1a)P3", "4.0(1a)P3 built today", 0},
        {" 4. 0( 1)", "4.0(1)", 0},
        {"4.0(10)", "4.0(9)", 1},
        {"2147483648.0(1)", "1.0(1)", 1},  // above the signed range
        {"4.2147483648(1)", "4.1(1)", 1},
        {"4.0(1)P2147483648", "4.0(1)P1", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " against " + c.b);
        const sw_ver_t a = parsed(c.a), b = parsed(c.b);
        EXPECT_EQ(sign(compare_sw_ver(&a, &b)), c.sign);
        EXPECT_EQ(sign(compare_sw_ver(&b, &a)), -c.sign);
    }
}

}  // namespace
