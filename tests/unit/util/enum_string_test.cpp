// Texts of enumeration values from dense and from sorted caller tables.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lcutil/util.h"

namespace {

TEST(LinearSearch, IndexesTheArrayBelowTheCount) {
    const char *const names[] = {"down", "up", nullptr, "testing"};
    EXPECT_STREQ(lc_enum_string_linear_search(names, 4, 0), "down");
    EXPECT_STREQ(lc_enum_string_linear_search(names, 4, 3), "testing");
    EXPECT_EQ(lc_enum_string_linear_search(names, 4, 2), nullptr);  // a null entry
    EXPECT_EQ(lc_enum_string_linear_search(names, 4, 4), nullptr);
    EXPECT_EQ(lc_enum_string_linear_search(names, 4, 4294967295u), nullptr);
    // The count bounds the lookup, not the array.
    EXPECT_EQ(lc_enum_string_linear_search(names, 2, 3), nullptr);
    for (uint32_t v : {0u, 1u, 4294967295u})
        EXPECT_EQ(lc_enum_string_linear_search(names, 0, v), nullptr);
}

TEST(BinarySearch, FindsEveryValueOfTablesOfEachSize) {
    // Values spread over the whole unsigned range, the top ones above the
    // signed range, so that a signed comparison would misplace them.
    const uint32_t values[] = {0u, 3u, 4u, 1000u, 65536u, 2147483647u, 2147483648u,
                               3000000000u, 4294967294u, 4294967295u};
    std::vector<std::string> texts;
    // Appended rather than "v" + text: GCC 12 warns falsely (-Wrestrict) on
    // that operator at -O2.
    for (uint32_t v : values) texts.push_back(std::string("v").append(std::to_string(v)));
    std::vector<lc_enum_string_t> pairs;
    for (size_t i = 0; i < texts.size(); ++i) pairs.push_back({texts[i].c_str(), values[i]});

    for (int32_t n = 0; n <= static_cast<int32_t>(pairs.size()); ++n) {
        SCOPED_TRACE("pairs: " + std::to_string(n));
        for (int32_t i = 0; i < static_cast<int32_t>(pairs.size()); ++i) {
            const char *found = lc_enum_string_binary_search(pairs.data(), n, values[i]);
            if (i < n)
                EXPECT_EQ(found, pairs[i].str) << values[i];
            else
                EXPECT_EQ(found, nullptr) << values[i];
        }
        // Between, below and above the values of the table.
        for (uint32_t missing : {1u, 2u, 5u, 999u, 2147483646u, 2147483649u, 4294967293u})
            EXPECT_EQ(lc_enum_string_binary_search(pairs.data(), n, missing), nullptr) << missing;
    }
}

TEST(BinarySearch, NegativeCountFindsNothing) {
    const lc_enum_string_t pairs[] = {{"zero", 0}, {"one", 1}};
    for (int32_t n : {-1, -2, INT32_MIN})
        EXPECT_EQ(lc_enum_string_binary_search(pairs, n, 0), nullptr) << n;
}

}  // namespace
