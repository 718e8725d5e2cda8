/* Conversions and versions: ascii2num against strtoul and std::from_chars,
 * the port map on its longest text, version parsing and ordering on a table
 * of real-looking versions, and the hitless lookup on a 255-entry table.
 * Each table's floor is the least that the same work costs done directly. */
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "lcutil/util.h"
#include "lcutil/version.h"

namespace {

// --- numbers ---------------------------------------------------------------

struct NumberCase {
    const char *name;
    const char *text;
    int base;
    // Every row checks its result against this, so a fast but wrong conversion shows as an error
    // instead of a time.
    uint32_t value;
};

// 4294967295 is the largest value a uint32_t holds. register_rows runs over the whole array, so an
// entry added here gets its rows without further change.
const NumberCase kNumbers[] = {
    {"decimal 4294967295", "4294967295", 10, 4294967295u},
    {"hex 0x1F2E3D4C", "0x1F2E3D4C", 16, 0x1F2E3D4Cu},
    {"decimal 7", "7", 10, 7u},
};

// Points the caller's c at the entry whose index the row was registered with; the index must lie
// within kNumbers.
void with_case(benchmark::State &state, const NumberCase *&c) {
    c = &kNumbers[state.range(0)];
    state.SetLabel(c->name);
}

void std_from_chars(benchmark::State &state) {
    bench::mark_floor(state);
    const NumberCase *c = nullptr;
    with_case(state, c);
    for (auto _ : state) {
        const char *text = c->text;
        // Hides the pointer's value from the optimizer, which could otherwise work out the
        // conversion of a constant text ahead of the loop.
        benchmark::DoNotOptimize(text);
        size_t len = std::strlen(text);  // the others take a NUL-terminated text too
        // std::from_chars takes no 0x prefix: it would read the 0, stop at the x and give 0. For
        // 0x1F2E3D4C the length goes from 10 to 8.
        if (c->base == 16 && len > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            text += 2;
            len -= 2;
        }
        uint32_t value = 0;
        auto result = std::from_chars(text, text + len, value, c->base);
        benchmark::DoNotOptimize(value);
        if (result.ec != std::errc() || value != c->value)
            state.SkipWithError("wrong value");
    }
}

void libc_strtoul(benchmark::State &state) {
    const NumberCase *c = nullptr;
    with_case(state, c);
    for (auto _ : state) {
        const char *text = c->text;
        benchmark::DoNotOptimize(text);
        char *end = nullptr;
        // With base 16 strtoul skips the 0x itself, so the text is passed as it stands.
        unsigned long value = std::strtoul(text, &end, c->base);
        benchmark::DoNotOptimize(value);
        // end must have reached the NUL, which proves that the whole text was read.
        if (*end != '\0' || value != c->value)
            state.SkipWithError("wrong value");
    }
}

void lib_ascii2num(benchmark::State &state) {
    const NumberCase *c = nullptr;
    with_case(state, c);
    bench::AllocReport allocs(state);
    for (auto _ : state) {
        const char *text = c->text;
        benchmark::DoNotOptimize(text);
        uint32_t value = 0;
        int digits = ascii2num(text, c->base, &value, 0);
        benchmark::DoNotOptimize(value);
        // A return below 1 counts as a failure here, even if value happens to match.
        if (digits < 1 || value != c->value)
            state.SkipWithError("wrong value");
    }
}

// --- port map ----------------------------------------------------------------

// Ports 1-2, 4-5, ..., 61-62, 64: the longest text there is (143 characters).
constexpr uint64_t worst_port_map() {
    // Port n is bit n - 1. Leaving out each port divisible by 3 breaks the map into as many
    // two-port runs as possible.
    uint64_t map = 0;
    for (int port = 1; port <= 64; ++port)
        if (port % 3 != 0)
            map |= uint64_t{1} << (port - 1);
    return map;
}
constexpr uint64_t kWorstMap = worst_port_map();
// 1-2, 4-5 and 7-8 take 9 characters, the 18 runs from 10-11 to 61-62 take 90, and 64 takes 2. The
// 21 separators between the 22 pieces add 42, which makes 143.
constexpr size_t kWorstLength = 143;

// Writes one or two digits, enough for ports up to 64, without a NUL, and returns the place for
// the next character.
char *append_number(char *at, int n) {
    if (n >= 10)
        *at++ = static_cast<char>('0' + n / 10);
    *at++ = static_cast<char>('0' + n % 10);
    return at;
}

// The same text written directly, without a formatted print per piece.
int direct_port_text(uint64_t map, char *out) {
    // Walks the ports once and writes one piece per run. Bits 1011 are ports 1, 2 and 4 and give
    // "1-2, 4", length 6; an empty map gives an empty text and 0.
    char *at = out;
    int port = 1;
    while (port <= 64) {
        if ((map >> (port - 1) & 1) == 0) {
            ++port;
            continue;
        }
        int first = port;
        // Bit number port belongs to the next port. The test port < 64 comes first because
        // shifting a 64-bit value by 64 is undefined.
        while (port < 64 && (map >> port & 1) != 0)
            ++port;
        // Anything already written means an earlier piece, so the separator goes before each piece
        // but the first.
        if (at != out) {
            *at++ = ',';
            *at++ = ' ';
        }
        at = append_number(at, first);
        if (port != first) {
            *at++ = '-';
            at = append_number(at, port);
        }
        // Steps past the last port of the run just written.
        ++port;
    }
    *at = '\0';
    return static_cast<int>(at - out);
}

void port_text_direct(benchmark::State &state) {
    bench::mark_floor(state);
    char out[144];
    for (auto _ : state) {
        uint64_t map = kWorstMap;
        // kWorstMap is a compile-time constant; without this the whole text could be computed in
        // advance.
        benchmark::DoNotOptimize(map);
        int n = direct_port_text(map, out);
        benchmark::DoNotOptimize(out);
        if (static_cast<size_t>(n) != kWorstLength)
            state.SkipWithError("wrong length");
    }
}

void lib_port_text(benchmark::State &state) {
    char out[144];
    char expected[144];
    // The reference text is made before the loop, outside the timing.
    direct_port_text(kWorstMap, expected);
    bench::AllocReport allocs(state);
    for (auto _ : state) {
        uint64_t map = kWorstMap;
        benchmark::DoNotOptimize(map);
        int n = get_port_num_string_from_bit_map(map, out);
        benchmark::DoNotOptimize(out);
        if (static_cast<size_t>(n) != kWorstLength)
            state.SkipWithError("wrong length");
    }
    // Inside the loop only the length is checked, which costs next to nothing; the full comparison
    // is made once, on the last text.
    if (std::strcmp(out, expected) != 0)
        state.SkipWithError("the text differs from the direct one");
}

// --- versions ----------------------------------------------------------------

// Versions as they appear on cards, mixed forms, with a build note on one.
const char *const kVersions[] = {
    "4.0(1)",    "4.0(1a)",  "4.0(1)P2",  "4.0(1a)P2", "4.1(3)",  "4.2(1b)",
    "5.0(1)",    "5.0(3)P1", "5.2(8)",    "5.2(8b)P3", "6.1(2)",  "6.2(10)",
    "7.0(3)P5",  "8.1(1a)",  "12.2(33) interim build", "3.3(5)",
};
// The labels below say 16 texts in words and have to follow this number.
constexpr size_t kVersionCount = sizeof kVersions / sizeof kVersions[0];

// What any parse must do at least: the one scan of the main pattern.
void version_scan_only(benchmark::State &state) {
    bench::mark_floor(state);
    state.SetLabel("16 texts");
    for (auto _ : state) {
        for (const char *text : kVersions) {
            unsigned major = 0, minor = 0, maint = 0;
            // %32s stores up to 32 characters and a NUL.
            char rest[33];
            // "4.0(1a)P2" gives 4, 0, 1 and the rest "a)P2", so n is 4. %s stops at a blank, so of
            // "12.2(33) interim build" only ")" is kept.
            int n = std::sscanf(text, "%u.%u(%u%32s", &major, &minor, &maint, rest);
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(rest);
        }
    }
}

void lib_parse_and_compare(benchmark::State &state) {
    state.SetLabel("16 texts");
    bench::AllocReport allocs(state);
    for (auto _ : state) {
        sw_ver_t previous{};
        sw_ver_t current{};
        int order = 0;
        for (size_t i = 0; i < kVersionCount; ++i) {
            if (parse_sw_ver(kVersions[i], &current) != 0) {
                state.SkipWithError("a version did not parse");
                break;
            }
            // The first version has no predecessor, so 16 parses come with 15 comparisons.
            if (i > 0)
                order += compare_sw_ver(&previous, &current) < 0;
            previous = current;
        }
        // Uses the sum, so the comparisons cannot be dropped as dead code.
        benchmark::DoNotOptimize(order);
    }
}

// --- hitless lookup ----------------------------------------------------------

constexpr uint32_t kTableSize = 255;

struct HitlessTable {
    std::vector<std::string> texts;
    std::vector<hitless_rev_entry_t> entries;
    HitlessTable() {
        // Ascending: major, minor and maintenance grow with the position;
        // some entries carry a letter or a patch.
        for (uint32_t i = 0; i < kTableSize; ++i) {
            // Position 24 gives "4.2(5a)P1" and the last one, 254, gives "9.0(5)P3".
            char text[40];
            const char *letter = i % 7 == 3 ? "a" : "";
            if (i % 5 == 4)
                std::snprintf(text, sizeof text, "%u.%u(%u%s)P%u", 4 + i / 50, (i % 50) / 10,
                              i % 10 + 1, letter, i % 3 + 1);
            else
                std::snprintf(text, sizeof text, "%u.%u(%u%s)", 4 + i / 50, (i % 50) / 10,
                              i % 10 + 1, letter);
            texts.emplace_back(text);
        }
        // A second loop, because the entries take pointers into the strings: while texts still
        // grows, its strings can move, and the pointers would dangle.
        for (uint32_t i = 0; i < kTableSize; ++i)
            entries.push_back({i, texts[i].c_str(), ~i});
    }
};

// Built once, on the first call. The rows call it ahead of their loops, so building is not timed.
// It returns a reference because a copy's entries would still point into the original's strings.
const HitlessTable &hitless_table() {
    static const HitlessTable table;
    return table;
}

// Newer than every entry, so the walk parses and compares all 255.
const char kNewestRunning[] = "9.9(9)";

void hitless_scan_only(benchmark::State &state) {
    bench::mark_floor(state);
    state.SetLabel("255 entries, newest running");
    const HitlessTable &table = hitless_table();
    for (auto _ : state) {
        for (const std::string &text : table.texts) {
            unsigned major = 0, minor = 0, maint = 0;
            char rest[33];
            int n = std::sscanf(text.c_str(), "%u.%u(%u%32s", &major, &minor, &maint, rest);
            benchmark::DoNotOptimize(n);
        }
    }
}

void lib_get_hitless_rev(benchmark::State &state) {
    state.SetLabel("255 entries, newest running");
    const HitlessTable &table = hitless_table();
    bench::AllocReport allocs(state);
    for (auto _ : state) {
        const hitless_rev_entry_t *chosen =
            get_hitless_rev(kNewestRunning, table.entries.data(), kTableSize);
        benchmark::DoNotOptimize(chosen);
        // The running version is newer than the whole table, so the expected choice is the last
        // entry, index 254.
        if (chosen != &table.entries[kTableSize - 1])
            state.SkipWithError("the lookup did not choose the last entry");
    }
}

void register_rows() {
    struct Row {
        const char *name;
        void (*fn)(benchmark::State &);
    };
    for (const Row &row : {Row{"numbers/std::from_chars", std_from_chars},
                           Row{"numbers/strtoul", libc_strtoul},
                           Row{"numbers/ascii2num", lib_ascii2num}}) {
        // Each of the three functions gets one row per entry of kNumbers, nine in all, with the
        // index as its argument.
        auto *rows = benchmark::RegisterBenchmark(row.name, row.fn);
        for (int i = 0; i < static_cast<int>(sizeof kNumbers / sizeof kNumbers[0]); ++i)
            rows->Arg(i);
        rows->ArgName("case");
    }
    benchmark::RegisterBenchmark("portmap/direct formatting", port_text_direct);
    benchmark::RegisterBenchmark("portmap/get_port_num_string_from_bit_map", lib_port_text);
    benchmark::RegisterBenchmark("versions/sscanf of the main pattern", version_scan_only)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("versions/parse_sw_ver+compare_sw_ver", lib_parse_and_compare)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("hitless/sscanf of the main pattern", hitless_scan_only)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("hitless/get_hitless_rev", lib_get_hitless_rev)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char **argv) {
    // The rows must be registered before RunSpecifiedBenchmarks, which runs only what is known by
    // then.
    register_rows();
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the options it knows, so whatever is left is a mistake and ends the
    // run with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
