// Port maps as runs of port numbers: the table of worked maps, and many
// random maps read back from their text by a parser of its own.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lcutil/util.h"

namespace {

constexpr size_t kBufferSize = 144;
constexpr char kGuard = '\x7f';

uint64_t port(int n) { return uint64_t{1} << (n - 1); }

// Runs the conversion in a buffer of exactly 144 bytes followed by guard
// bytes, and checks that the result is the text's length.
std::string port_text(uint64_t map) {
    char buf[kBufferSize + 16];
    memset(buf, kGuard, sizeof buf);
    const int n = get_port_num_string_from_bit_map(map, buf);
    for (size_t i = kBufferSize; i < sizeof buf; ++i) EXPECT_EQ(buf[i], kGuard) << "byte " << i;
    const std::string text(buf);
    EXPECT_EQ(n, static_cast<int>(text.size()));
    EXPECT_LT(text.size(), kBufferSize);
    return text;
}

TEST(PortText, WorkedMaps) {
    uint64_t odd = 0, pairs = port(64);
    for (int p = 1; p <= 63; p += 2) odd |= port(p);
    for (int p = 1; p <= 61; p += 3) pairs |= port(p) | port(p + 1);
    std::string odd_text, pairs_text;
    for (int p = 1; p <= 63; p += 2) odd_text += (p > 1 ? ", " : "") + std::to_string(p);
    for (int p = 1; p <= 61; p += 3)
        pairs_text += (p > 1 ? ", " : "") + std::to_string(p) + "-" + std::to_string(p + 1);
    pairs_text += ", 64";

    const struct {
        uint64_t map;
        std::string text;
    } cases[] = {
        {0, ""},
        {port(1), "1"},
        {port(1) | port(2) | port(4), "1-2, 4"},
        {port(1) | port(2) | port(3), "1-3"},
        {port(5) | port(6) | port(7) | port(8) | port(33) | port(34), "5-8, 33-34"},
        {port(64), "64"},
        {port(1) | port(64), "1, 64"},
        {~uint64_t{0}, "1-64"},
        {port(63) | port(64), "63-64"},
        {port(9) | port(10) | port(12), "9-10, 12"},
        {odd, odd_text},
        {pairs, pairs_text},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.map);
        EXPECT_EQ(port_text(c.map), c.text);
    }
    EXPECT_EQ(odd_text.size(), 121u);
    EXPECT_EQ(pairs_text.size(), 143u);
}

// Reads a port text back into a map, strictly: runs in ascending order,
// separated by ", ", each "N" or "A-B" with A < B, none touching the one
// before (else they would have been one run). False for anything else.
bool read_port_text(const std::string &text, uint64_t *map) {
    *map = 0;
    size_t pos = 0;
    int last_end = -1;
    auto number = [&](int *value) {
        const size_t start = pos;
        while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos == start || pos - start > 2 || text[start] == '0') return false;
        *value = std::stoi(text.substr(start, pos - start));
        return *value >= 1 && *value <= 64;
    };
    while (pos < text.size()) {
        if (last_end >= 0) {
            if (text.compare(pos, 2, ", ") != 0) return false;
            pos += 2;
        }
        int first = 0, last = 0;
        if (!number(&first)) return false;
        last = first;
        if (pos < text.size() && text[pos] == '-') {
            ++pos;
            if (!number(&last) || last <= first) return false;
        }
        if (last_end >= 0 && first <= last_end + 1) return false;
        for (int p = first; p <= last; ++p) *map |= port(p);
        last_end = last;
    }
    return true;
}

TEST(PortText, RandomMapsReadBack) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        uint64_t map = rng();
        // Sparse and dense maps as well as even ones, so that long runs,
        // lone ports and the ends 1 and 64 all come up often.
        switch (i % 4) {
        case 1: map &= rng() & rng(); break;
        case 2: map |= rng() | rng(); break;
        case 3: map = (map & 0x8000000000000001u) | (rng() & rng() & rng()); break;
        default: break;
        }
        const std::string text = port_text(map);
        uint64_t read = 0;
        ASSERT_TRUE(read_port_text(text, &read)) << std::hex << map << ": \"" << text << "\"";
        ASSERT_EQ(read, map) << "\"" << text << "\"";
    }
}

}  // namespace
