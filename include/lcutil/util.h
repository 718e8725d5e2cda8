/* lcutil: general utilities: enumeration and device-error texts, device
 * nodes, number and text conversions, a repeating timeout.
 *
 * Lookups return texts that the caller does not free. Only make_device_node
 * (syslog) and get_next_time_out_value (standard output) report anything. */
#ifndef LCUTIL_UTIL_H
#define LCUTIL_UTIL_H

#include <stdint.h>

#include "lcutil/defs.h"

LCUTIL_BEGIN_DECLS

/* A text and its enumeration value, for sorted tables. */
typedef struct lc_enum_string_t {
    const char *str;
    uint32_t value;
} lc_enum_string_t;

/* "NULL": what the error lookups return when they have no text. Every such
 * miss returns this very address, so callers may compare pointers. */
LCUTIL_API extern const char error_str_null[5];

/* Entry value of a dense array of count texts, or null when value is not
 * below count (an entry that is null also gives null). */
LCUTIL_API const char *lc_enum_string_linear_search(const char *const *strings, uint32_t count,
                                                    uint32_t value);

/* Binary search of count pairs sorted by ascending unsigned value: the str
 * of a pair whose value matches, or null. A count of 0 or below finds
 * nothing. With duplicate values, the pair the halving meets first. */
LCUTIL_API const char *lc_enum_string_binary_search(const lc_enum_string_t *pairs, int32_t count,
                                                    uint32_t value);

/* The platform's text of an error type, or error_str_null. */
LCUTIL_API const char *get_err_type_str(int32_t type);

/* The platform's text of a device error code, or error_str_null. Bits 8 to
 * 11 select the error-enumeration map, bits 20 to 29 the entry by id, and
 * bits 0 to 7 go to the entry's text function; bits 12 to 19 and 30 to 31
 * are not looked at. */
LCUTIL_API const char *deverrcode_to_str(uint32_t code);

/* Finds the driver's line(s) in "/proc/devices" and, for every line that
 * names it, stores its major number in *major and makes the node(s) under
 * "/dev" anew: "/dev/<name>" with minor 0 for a count of 0 or 1,
 * "/dev/<name><minor>" for minors 0 to count-1 otherwise. Each node gets the
 * device number major << 8 | minor and the permissions mode | 0666 whatever
 * the umask. Result: 0 when no line names the driver (*major untouched),
 * else that of the last mknod; -1 with a message to syslog (priority 2) when
 * the list cannot be opened. A count above 255 is rejected with -1 and
 * errno EINVAL before anything is read or made, since a minor above 255
 * would spill into the major number; so is a name that is empty, "." or
 * "..", or holds a '/', since its node would not be an entry of "/dev". */
LCUTIL_API int make_device_node(const char *name, int *major, uint32_t mode, uint32_t count);

/* Reads a number in base (2 to 16) from text, after a 0x or 0X prefix in
 * base 16. Stops at the end of the text or after max_digits digits (0: no
 * limit). The number of digits read, or -1 when a character before that is
 * not a digit of the base (an empty text, a bare prefix); *out is written
 * only on success. Overflow wraps modulo 2^32 unreported. A base outside
 * 2 to 16 gives -1 with *out unchanged, and the text is not read. */
LCUTIL_API int ascii2num(const char *text, int base, uint32_t *out, int max_digits);

/* Turns a text of hexadecimal digits into the number it writes, least
 * significant byte first in out[0..len-1], padded with zero bytes. A text
 * of odd length has its leftmost digit as the low half of its last byte
 * ("abc" gives bc 0a). 0 on success; -1 for an empty text or one longer
 * than 2 * len digits (out untouched), or for a character that is not a
 * hexadecimal digit (out cleared, the pairs right of it already stored). */
LCUTIL_API int str2hex(const char *text, unsigned char *out, int len);

/* Writes the ports of map (bit n is port n+1) as runs in ascending order,
 * "1-3, 5, 7-8", into out, which must hold 144 bytes. The length of the
 * text, 0 for an empty map. */
LCUTIL_API int get_port_num_string_from_bit_map(uint64_t map, char *out);

/* Repeating timeout of period seconds on the card's cycle counter. The
 * caller keeps *start (0 before the first call: not started) and
 * *remaining. Returns 1 when the period has run out (or the clock went
 * backwards) and a new one starts now, else 0; *remaining is the seconds
 * left, or the whole period when one has just started. Null pointers: a
 * message on standard output and 0. */
LCUTIL_API int get_next_time_out_value(int period, int *start, int *remaining);

LCUTIL_END_DECLS

#endif
