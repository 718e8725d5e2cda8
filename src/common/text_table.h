// A table of texts laid end to end in one array, each found by its offset.
// A table of pointers to texts needs one relocation per entry when the
// library is loaded, and its pointers take writable, relocated pages; this
// one is plain read-only data.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace lcutil {

// An aggregate, so that a constexpr table is read-only data (the compiler
// puts one with a constructor in writable data).
template <size_t... Lengths>
struct TextTable {
    static constexpr size_t kCount = sizeof...(Lengths);
    static constexpr size_t kBytes = (Lengths + ...);
    static_assert(kBytes <= UINT16_MAX, "offsets are 16 bits");

    // Entry i, which is below kCount.
    const char *operator[](size_t i) const { return text + offset[i]; }

    char text[kBytes];
    uint16_t offset[kCount];
};

// The table of texts, in order: constexpr auto kTable = text_table("a", "b");
template <size_t... Lengths>
consteval TextTable<Lengths...> text_table(const char (&...texts)[Lengths]) {
    TextTable<Lengths...> table{};
    size_t at = 0;
    size_t entry = 0;
    auto append = [&](const char *text, size_t length) {
        table.offset[entry++] = static_cast<uint16_t>(at);
        for (size_t i = 0; i < length; ++i) table.text[at++] = text[i];
    };
    (append(texts, Lengths), ...);
    return table;
}

}  // namespace lcutil
