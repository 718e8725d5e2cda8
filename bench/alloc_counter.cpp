#include "alloc_counter.h"

#include <execinfo.h>
#include <link.h>

#include <cstddef>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

namespace {

struct CodeRange {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    bool holds(uintptr_t at) const { return at >= lo && at < hi; }
    bool holds(void *at) const { return holds(reinterpret_cast<uintptr_t>(at)); }
};

uint64_t total_count;
uint64_t library_count;
uint64_t libc_count;
uint64_t platform_count;
uint64_t freed_count;
CodeRange library_code;
CodeRange libc_code;
bool attribute_callers;
__thread bool walking;  // backtrace may allocate itself: do not count that

void add(uint64_t &counter) { __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED); }

// Looks down the stack for the library: the frame just above the library's is
// the function it called, which tells who allocated on its behalf.
void attribute(void) {
    void *frames[48];
    walking = true;
    int depth = backtrace(frames, 48);
    walking = false;
    for (int i = 1; i < depth; ++i) {
        if (!library_code.holds(frames[i]))
            continue;
        add(libc_code.holds(frames[i - 1]) ? libc_count : platform_count);
        return;
    }
}

inline void note(void *caller) {
    add(total_count);
    if (library_code.holds(caller))
        add(library_count);
    else if (attribute_callers && !walking)
        attribute();
}

// The executable segments of an object whose path contains name.
CodeRange find_code(const char *name) {
    struct Search {
        const char *name;
        CodeRange range;
    } search{name, {}};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *s = static_cast<Search *>(data);
            if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, s->name) == nullptr)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0)
                    continue;
                uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
                uintptr_t hi = lo + ph.p_memsz;
                if (s->range.lo == 0 || lo < s->range.lo)
                    s->range.lo = lo;
                if (hi > s->range.hi)
                    s->range.hi = hi;
            }
            return 1;
        },
        &search);
    return search.range;
}

// Runs before main, outside any allocation, so dl_iterate_phdr's lock is free.
__attribute__((constructor)) void locate_code() {
    library_code = find_code("liblcutil.so");
    libc_code = find_code("libc.so");
}

}  // namespace

namespace bench {

AllocCounts alloc_counts() {
    return {__atomic_load_n(&total_count, __ATOMIC_RELAXED),
            __atomic_load_n(&library_count, __ATOMIC_RELAXED),
            __atomic_load_n(&libc_count, __ATOMIC_RELAXED),
            __atomic_load_n(&platform_count, __ATOMIC_RELAXED),
            __atomic_load_n(&freed_count, __ATOMIC_RELAXED)};
}

bool alloc_counter_knows_library() { return library_code.hi != 0; }

void alloc_counter_attribute_callers(bool on) {
    if (on) {
        void *frame[1];
        backtrace(frame, 1);  // loads the unwinder now, not inside a count
    }
    attribute_callers = on;
}

}  // namespace bench

extern "C" {

void *malloc(size_t size) {
    note(__builtin_return_address(0));
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    note(__builtin_return_address(0));
    return __libc_calloc(count, size);
}

// A block that moves or grows counts as an allocation; the old block, as
// one given back.
void *realloc(void *ptr, size_t size) {
    if (size != 0)
        note(__builtin_return_address(0));
    if (ptr != nullptr)
        add(freed_count);
    return __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size) {
    note(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    note(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    note(__builtin_return_address(0));
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}

void free(void *ptr) {
    if (ptr != nullptr)
        add(freed_count);
    __libc_free(ptr);
}

}
