/* lcutil: software versions.
 *
 * A version text reads major.minor(maint), with an optional single letter
 * right after the maintenance number and an optional patch suffix "P" plus a
 * number after the closing parenthesis: 4.0(1), 4.0(1a), 4.0(1)P2,
 * 4.0(1a)P2. Nothing here keeps state, allocates, prints or logs. */
#ifndef LCUTIL_VERSION_H
#define LCUTIL_VERSION_H

#include <stdint.h>

#include "lcutil/defs.h"

LCUTIL_BEGIN_DECLS

/* A parsed version. After a successful parse letter is the empty text
 * exactly when has_letter is 0; patch means something only when has_patch
 * is 1. */
typedef struct sw_ver_t {
    uint32_t major;
    uint32_t minor;
    uint32_t maint;
    int32_t has_letter;
    char letter[2];
    int32_t has_patch;
    uint32_t patch;
} sw_ver_t;

/* One entry of a caller's hitless-revision table. The lookup reads only
 * sw_ver; aux1 and aux2 are the caller's. */
typedef struct hitless_rev_entry_t {
    uint32_t aux1;
    const char *sw_ver;
    uint32_t aux2;
} hitless_rev_entry_t;

/* Fills *ver from text: 0 when the text has one of the four accepted forms,
 * -1 otherwise (also for a null text). The first run of at most 32
 * non-blank characters after the maintenance number decides the form;
 * anything after it, and anything after the patch number, is ignored. Each
 * number is decimal digits, after any blanks; leading zeros count as
 * digits, while a sign or a value above 4294967295 makes the text no
 * version. After -1 only has_letter and has_patch are defined (both 0). */
LCUTIL_API int parse_sw_ver(const char *text, sw_ver_t *ver);

/* Orders two parsed versions: negative when a is older than b, 0 when they
 * are equal, positive when a is newer. Numbers compare unsigned, then the
 * letter texts with strcmp (no letter orders first, a letter outranks any
 * patch), then the patch (a patch outranks none). Only the sign counts. */
LCUTIL_API int compare_sw_ver(const sw_ver_t *a, const sw_ver_t *b);

/* Picks the entry for the running version from a table in ascending order
 * of version: the newest entry that is not newer than running. A null or
 * unparsable running version gives the last entry. Null for a null or
 * empty table, when running is older than entry 0, and when an entry that
 * the walk reaches does not parse. The walk stops at the first entry newer
 * than running; it does not check the order. Tables longer than 255 entries
 * are walked in full. */
LCUTIL_API const hitless_rev_entry_t *get_hitless_rev(const char *running,
                                                      const hitless_rev_entry_t *table,
                                                      uint32_t count);

/* The same lookup under a second name. */
LCUTIL_API const hitless_rev_entry_t *dev_get_hitless_rev(const char *running,
                                                          const hitless_rev_entry_t *table,
                                                          uint32_t count);

LCUTIL_END_DECLS

#endif
