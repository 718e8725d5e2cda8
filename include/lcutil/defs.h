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

#ifdef __cplusplus
#define LCUTIL_BEGIN_DECLS extern "C" {
#define LCUTIL_END_DECLS }
#else
#define LCUTIL_BEGIN_DECLS
#define LCUTIL_END_DECLS
#endif

#endif
