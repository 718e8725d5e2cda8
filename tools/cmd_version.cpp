// version parse|compare|sort, hitless-rev: software versions.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "cli.h"
#include "lcutil/lcutil.h"

namespace cli {

namespace {

// Wraps the parser, whose 0 means success, into a bool and reports the refused text itself.
// Callers only return kFailed after false and must not print a second message or use ver.
bool parse_or_fail(Invocation &inv, const char *text, sw_ver_t *ver) {
    if (parse_sw_ver(text, ver) == 0) return true;
    inv.fail("not a version: '%s' (the forms are 4.0(1), 4.0(1a), 4.0(1)P2, 4.0(1a)P2)", text);
    return false;
}

int run_parse(Invocation &inv) {
    sw_ver_t v;
    if (!inv.parse({}) || !inv.operands(1, 1)) return inv.exit_status();
    if (!parse_or_fail(inv, inv.op(0), &v)) return kFailed;
    // The letter is read only when has_letter is set. The patch is printed separately, because a
    // missing one has to leave the field empty and not show as 0: 4.0(1) ends in "letter= patch=".
    printf("major=%u minor=%u maint=%u letter=%s patch=", v.major, v.minor, v.maint, v.has_letter ? v.letter : "");
    if (v.has_patch) printf("%u", v.patch);
    printf("\n");
    return kOk;
}

int run_compare(Invocation &inv) {
    sw_ver_t a, b;
    if (!inv.parse({}) || !inv.operands(2, 2)) return inv.exit_status();
    // Stops at the first bad version, so one message is printed even when both are wrong.
    if (!parse_or_fail(inv, inv.op(0), &a) || !parse_or_fail(inv, inv.op(1), &b)) return kFailed;
    const int order = compare_sw_ver(&a, &b);
    // Reduces the library's result to its sign, so the output is -1, 0 or 1 whatever size the
    // result has.
    printf("%d\n", order < 0 ? -1 : order > 0 ? 1 : 0);
    return kOk;
}

int run_sort(Invocation &inv) {
    // Keeps the argument next to its parsed form, so the versions are printed exactly as they were
    // typed.
    struct Item {
        const char *text;
        sw_ver_t ver;
    };
    if (!inv.parse({}) || !inv.operands(1, -1)) return inv.exit_status();
    std::vector<Item> items;
    for (const char *text : inv.ops()) {
        Item item{text, {}};
        // Everything is parsed before anything is printed: one bad version gives no partial list.
        if (!parse_or_fail(inv, text, &item.ver)) return kFailed;
        items.push_back(item);
    }
    // Stable, so versions that compare equal stay in the order given. The test must be a strict
    // less-than, as the sort requires; <= would break it.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &x, const Item &y) { return compare_sw_ver(&x.ver, &y.ver) < 0; });
    for (const Item &item : items) printf("%s\n", item.text);
    return kOk;
}

int run_hitless_rev(Invocation &inv) {
    if (!inv.parse({}) || !inv.operands(2, -1)) return inv.exit_status();
    std::vector<hitless_rev_entry_t> table;
    // Starts at 1 because operand 0 is RUNNING; aux1 holds the table position, i - 1. With RUNNING
    // 4.0(3) and the versions 4.0(1), 4.0(2) and 4.1(1), the entries are 0, 1 and 2, and entry 1
    // is chosen.
    for (size_t i = 1; i < inv.ops().size(); ++i) {
        table.push_back(hitless_rev_entry_t{static_cast<uint32_t>(i - 1), inv.op(i), 0});
    }
    const hitless_rev_entry_t *entry =
        get_hitless_rev(inv.op(0), table.data(), static_cast<uint32_t>(table.size()));
    // Null covers both reasons named in the message; the result does not tell them apart.
    if (!entry) {
        return inv.fail("no entry applies to '%s': it is older than the first entry, or an entry "
                        "reached on the way is not a version",
                        inv.op(0));
    }
    printf("entry=%u version=%s\n", entry->aux1, entry->sw_ver);
    return kOk;
}

}  // namespace

// hitless-rev has no group although it stands in this table: it is called directly, and the help
// of the version group leaves it out.
const Command version_commands[] = {
    {"version", "parse", "VERSION", "split a version into its parts",
     "Calls parse_sw_ver and prints one line:\n"
     "  major=4 minor=0 maint=1 letter=a patch=2\n"
     "letter= and patch= stay empty when the version has no letter or no patch.\n\n"
     "Exit status: 0, or 1 when VERSION is not a version; 2 for a usage error.\n",
     run_parse},
    {"version", "compare", "A B", "order two versions",
     "Calls compare_sw_ver and prints -1 when A is older than B, 0 when they are\n"
     "equal, 1 when A is newer.\n\n"
     "Exit status: 0, or 1 when A or B is not a version; 2 for a usage error.\n",
     run_compare},
    {"version", "sort", "VERSION...", "print versions oldest first",
     "Orders the versions with compare_sw_ver and prints one per line, oldest\n"
     "first; equal versions keep their order.\n\n"
     "Exit status: 0, or 1 when one is not a version; 2 for a usage error.\n",
     run_sort},
    {nullptr, "hitless-rev", "RUNNING VERSION...", "pick the hitless entry for RUNNING",
     "Calls get_hitless_rev on the table VERSION... (oldest first; entry 0 is the\n"
     "first) and prints the entry chosen for the running version:\n"
     "  entry=1 version=4.0(2)\n"
     "that is, the newest entry not newer than RUNNING; the last entry when RUNNING\n"
     "is not a version.\n\n"
     "Exit status: 0, or 1 when no entry applies (RUNNING is older than entry 0, or\n"
     "an entry reached on the way is not a version); 2 for a usage error.\n",
     run_hitless_rev},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace cli
