// The hitless-revision lookup over caller tables: which entry applies to a
// running version, and when there is none.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lcutil/version.h"

namespace {

constexpr int kNull = -1;

struct Table {
    std::vector<hitless_rev_entry_t> entries;
    explicit Table(std::initializer_list<const char *> versions) {
        uint32_t n = 0;
        for (const char *v : versions) {
            entries.push_back({0xa0000000u + n, v, 0xb0000000u + n});
            ++n;
        }
    }
    // The position of the chosen entry, kNull for none.
    int pick(const char *running) const {
        const auto count = static_cast<uint32_t>(entries.size());
        const hitless_rev_entry_t *chosen = get_hitless_rev(running, entries.data(), count);
        EXPECT_EQ(dev_get_hitless_rev(running, entries.data(), count), chosen);
        if (chosen == nullptr) return kNull;
        const auto pos = chosen - entries.data();
        EXPECT_TRUE(pos >= 0 && pos < static_cast<long>(entries.size()));
        return static_cast<int>(pos);
    }
};

struct Case {
    const char *running;
    int expected;
};

void expect_picks(const Table &table, std::initializer_list<Case> cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.running ? c.running : "(null)");
        EXPECT_EQ(table.pick(c.running), c.expected);
    }
}

TEST(HitlessRev, ThreeEntryTable) {
    const Table table{"4.0(1)", "4.0(2)", "4.1(1)"};
    expect_picks(table, {
        {"4.0(1)", 0},
        {"4.0(2)", 1},   // equal is not newer
        {"4.0(3)", 1},
        {"4.0(1a)", 0},
        {"4.0(1)P7", 0},
        {"4.1(1)", 2},
        {"4.1(1)P1", 2},
        {"5.0(1)", 2},
        {"3.9(9)", kNull},
        {"4.0(0z)", kNull},
        {nullptr, 2},
        {"4.0", 2},
        {"", 2},
    });
}

TEST(HitlessRev, OneEntryTable) {
    const Table table{"4.0(1)"};
    expect_picks(table, {{"4.0(1)", 0}, {"4.0(1)P1", 0}, {"7.0(1)", 0}, {"3.0(1)", kNull},
                         {"garbage", 0}, {nullptr, 0}});
}

TEST(HitlessRev, LetterOfOneEntryDoesNotLeakIntoTheNext) {
    // Were entry 0's "a" kept, entry 1 would read 4.0(2a), newer than 4.0(2).
    const Table table{"4.0(1a)", "4.0(2)"};
    expect_picks(table, {{"4.0(2)", 1}});
}

TEST(HitlessRev, UnparsableEntries) {
    const Table middle{"4.0(1)", "4.0", "4.1(1)"};
    expect_picks(middle, {{"4.0(5)", kNull}, {"3.0(1)", kNull}, {"9.0(1)", kNull}});

    const Table first{"bad", "4.0(1)"};
    expect_picks(first, {{"4.0(5)", kNull}});

    const Table null_version{"4.0(1)", nullptr};
    expect_picks(null_version, {{"4.0(5)", kNull}});

    // A signed or oversized field is no version either, in the table and in
    // the running version: it never ranks as the newest.
    const Table signed_entry{"4.0(1)", "-1.0(1)", "4.1(1)"};
    expect_picks(signed_entry, {{"4.0(5)", kNull}});
    const Table oversized_entry{"4.0(1)", "4294967296.0(1)", "4.1(1)"};
    expect_picks(oversized_entry, {{"4.0(5)", kNull}});
    const Table plain{"4.0(1)", "4.1(1)", "4.2(1)"};
    expect_picks(plain, {{"-1.0(1)", 2}, {"4.0(1)P-1", 2}, {"4294967296.0(1)", 2}});

    // Behind the first newer entry nothing is examined.
    const Table after_newer{"4.0(1)", "4.1(1)", "junk", nullptr};
    expect_picks(after_newer, {{"4.0(5)", 0}});

    // Without a running version no entry is looked at at all.
    const Table all_bad{"junk", nullptr, "4.0"};
    expect_picks(all_bad, {{nullptr, 2}, {"not a version", 2}});
}

TEST(HitlessRev, UnorderedTableStopsAtTheFirstNewerEntry) {
    const Table table{"4.0(1)", "5.0(1)", "4.5(1)"};
    expect_picks(table, {{"4.6(1)", 0}});
}

TEST(HitlessRev, NullOrEmptyTable) {
    const Table table{"4.0(1)"};
    EXPECT_EQ(get_hitless_rev("4.0(1)", nullptr, 3), nullptr);
    EXPECT_EQ(get_hitless_rev("4.0(1)", table.entries.data(), 0), nullptr);
    EXPECT_EQ(get_hitless_rev(nullptr, table.entries.data(), 0), nullptr);
    EXPECT_EQ(dev_get_hitless_rev(nullptr, nullptr, 1), nullptr);
}

TEST(HitlessRev, TablesLongerThan255EntriesAreWalkedInFull) {
    std::vector<std::string> texts;
    for (int major = 1; major <= 300; ++major) texts.push_back(std::to_string(major) + ".0(1)");
    std::vector<hitless_rev_entry_t> entries;
    for (const auto &t : texts) entries.push_back({0, t.c_str(), 0});
    const auto count = static_cast<uint32_t>(entries.size());

    EXPECT_EQ(get_hitless_rev("256.0(1)", entries.data(), count), &entries[255]);
    EXPECT_EQ(get_hitless_rev("299.5(0)", entries.data(), count), &entries[298]);
    EXPECT_EQ(get_hitless_rev("999.0(1)", entries.data(), count), &entries[299]);
    EXPECT_EQ(get_hitless_rev(nullptr, entries.data(), count), &entries[299]);
}

}  // namespace
