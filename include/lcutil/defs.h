/* lcutil: common macros of the public headers.
 *
 * LCUTIL_API marks a function or object that liblcutil.so exports; everything
 * else in the library is hidden. LCUTIL_BEGIN_DECLS/LCUTIL_END_DECLS give the
 * declarations C linkage when a C++ program includes the headers. */
#ifndef LCUTIL_DEFS_H
#define LCUTIL_DEFS_H

#if defined(LCUTIL_BUILDING)
#define LCUTIL_API __attribute__((visibility("default")))
#else
#define LCUTIL_API
#endif

/* LCUTIL_NONNULL(n, ...) marks the pointer arguments (counted from 1) that
 * must never be null: the library does not test them, and the compiler
 * warns about a null passed there. An argument that the library tests for
 * null never carries it, since the compiler may drop such a test. Empty
 * where the attribute is unknown. */
#if defined(__has_attribute)
#if __has_attribute(nonnull)
#define LCUTIL_NONNULL(...) __attribute__((nonnull(__VA_ARGS__)))
#endif
#elif defined(__GNUC__)
#define LCUTIL_NONNULL(...) __attribute__((nonnull(__VA_ARGS__)))
#endif
#ifndef LCUTIL_NONNULL
#define LCUTIL_NONNULL(...)
#endif

#ifdef __cplusplus
#define LCUTIL_BEGIN_DECLS extern "C" {
#define LCUTIL_END_DECLS }
#else
#define LCUTIL_BEGIN_DECLS
#define LCUTIL_END_DECLS
#endif

#endif
