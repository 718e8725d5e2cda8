// Version texts: parsing any text, and the order of whatever parses. The
// order must be a total order: reflexive, antisymmetric in sign and
// transitive; the hitless lookup built on it must return an entry of the
// table or null.
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "lcutil/version.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// Parses text and checks what a successful parse promises.
bool parse(const std::string &text, sw_ver_t *v) {
    memset(v, 0x5a, sizeof *v);
    const int rc = parse_sw_ver(text.c_str(), v);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(v->has_letter == 0 || v->has_letter == 1);
    FUZZ_CHECK(v->has_patch == 0 || v->has_patch == 1);
    if (rc != 0) {
        FUZZ_CHECK(v->has_letter == 0 && v->has_patch == 0);
        return false;
    }
    FUZZ_CHECK((v->letter[0] == '\0') == (v->has_letter == 0));
    if (v->has_letter) FUZZ_CHECK(v->letter[1] == '\0');
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const std::string texts[3] = {in.text(), in.text(), in.text()};
    sw_ver_t v[3];
    bool ok[3];
    for (int i = 0; i < 3; ++i) ok[i] = parse(texts[i], &v[i]);

    for (int i = 0; i < 3; ++i) {
        if (!ok[i]) continue;
        FUZZ_CHECK(compare_sw_ver(&v[i], &v[i]) == 0);
        sw_ver_t again;
        FUZZ_CHECK(parse(texts[i], &again));
        FUZZ_CHECK(compare_sw_ver(&v[i], &again) == 0);
        for (int j = 0; j < 3; ++j) {
            if (!ok[j]) continue;
            FUZZ_CHECK(sign(compare_sw_ver(&v[i], &v[j])) == -sign(compare_sw_ver(&v[j], &v[i])));
            for (int k = 0; k < 3; ++k) {
                if (!ok[k]) continue;
                if (compare_sw_ver(&v[i], &v[j]) <= 0 && compare_sw_ver(&v[j], &v[k]) <= 0)
                    FUZZ_CHECK(compare_sw_ver(&v[i], &v[k]) <= 0);
            }
        }
    }

    // The first text is the running version, the others a table.
    const hitless_rev_entry_t table[2] = {{1, texts[1].c_str(), 2}, {3, texts[2].c_str(), 4}};
    for (uint32_t n = 0; n <= 2; ++n) {
        const hitless_rev_entry_t *chosen = get_hitless_rev(texts[0].c_str(), table, n);
        FUZZ_CHECK(chosen == nullptr || (chosen >= table && chosen < table + n));
        FUZZ_CHECK(dev_get_hitless_rev(texts[0].c_str(), table, n) == chosen);
        if (n > 0 && !ok[0]) FUZZ_CHECK(chosen == table + n - 1);
        if (chosen != nullptr && ok[0] && chosen < table + n - 1) {
            // An entry before the last is chosen only because the next one is newer.
            sw_ver_t next;
            FUZZ_CHECK(parse(chosen[1].sw_ver, &next));
            FUZZ_CHECK(compare_sw_ver(&v[0], &next) < 0);
        }
    }
    return 0;
}
