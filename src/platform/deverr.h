/* The card's device-error maps: a closed platform library, imported by the
 * library. Each call returns the whole map with its number of entries, or
 * null when there is none (the count is then not to be read). Maps, texts
 * and text functions stay valid for the life of the process, since their
 * texts are handed on to callers. */
#ifndef LCUTIL_PLATFORM_DEVERR_H
#define LCUTIL_PLATFORM_DEVERR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One error type and its text (the text may be null). */
typedef struct dev_err_type_entry_t {
    int32_t type;
    const char *str;
} dev_err_type_entry_t;

/* One entry of an error-enumeration map: to_str turns the low 8 bits of a
 * device error code into text, or null when it has none; aux is the
 * platform's own. */
typedef struct dev_err_enum_entry_t {
    uint16_t id;
    const char *(*to_str)(unsigned int value);
    uint32_t aux;
} dev_err_enum_entry_t;

const dev_err_type_entry_t *dev_get_err_type_string_map(uint32_t *count);

/* selector: 0 to 15, bits 8 to 11 of a device error code. */
const dev_err_enum_entry_t *dev_get_err_enum_string_map(uint32_t selector, uint32_t *count);

#ifdef __cplusplus
}
#endif

#endif
