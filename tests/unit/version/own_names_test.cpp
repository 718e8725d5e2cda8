// The hitless lookup parses and compares with the library's own code even
// when the program defines the exported names itself, as this one does.
#include <gtest/gtest.h>

#include "lcutil/version.h"

namespace {
int replaced_calls = 0;
}  // namespace

extern "C" {
int parse_sw_ver(const char *, sw_ver_t *) { return ++replaced_calls, -1; }
int compare_sw_ver(const sw_ver_t *, const sw_ver_t *) { return ++replaced_calls, 0; }
}

namespace {

TEST(VersionOwnNames, HitlessLookupUsesTheLibrarysOwnParsing) {
    const hitless_rev_entry_t table[] = {{1, "4.0(1)", 0}, {2, "4.1(1)", 0}, {3, "5.0(1)", 0}};
    EXPECT_EQ(get_hitless_rev("4.1(3)", table, 3), &table[1]);
    EXPECT_EQ(dev_get_hitless_rev("3.9(9)", table, 3), nullptr);
    EXPECT_EQ(replaced_calls, 0);
}

}  // namespace
