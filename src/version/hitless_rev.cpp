// The hitless-revision entry for the running version: the newest entry of
// the caller's ascending table that is not newer than it.
#include "version/version_internal.h"

namespace {

using lcutil::compare_versions;
using lcutil::parse_version;

const hitless_rev_entry_t *hitless_entry(const char *running, const hitless_rev_entry_t *table, uint32_t count) {
    if (table == nullptr || count == 0) return nullptr;

    sw_ver_t running_ver;
    if (parse_version(running, &running_ver) != 0) return &table[count - 1];

    // One record refilled per entry: parsing clears the letter, so nothing
    // of an earlier entry survives into the next.
    sw_ver_t entry_ver;
    if (parse_version(table[0].sw_ver, &entry_ver) != 0) return nullptr;
    if (compare_versions(&running_ver, &entry_ver) < 0) return nullptr;

    // The position is as wide as the count, so a longer table than 255
    // entries is walked in full instead of wrapping around.
    for (uint32_t i = 1; i < count; ++i) {
        if (parse_version(table[i].sw_ver, &entry_ver) != 0) return nullptr;
        if (compare_versions(&running_ver, &entry_ver) < 0) return &table[i - 1];
    }
    return &table[count - 1];
}

}  // namespace

extern "C" {

const hitless_rev_entry_t *get_hitless_rev(const char *running, const hitless_rev_entry_t *table,
                                           uint32_t count) {
    return hitless_entry(running, table, count);
}

const hitless_rev_entry_t *dev_get_hitless_rev(const char *running,
                                               const hitless_rev_entry_t *table, uint32_t count) {
    return hitless_entry(running, table, count);
}

}  // extern "C"
