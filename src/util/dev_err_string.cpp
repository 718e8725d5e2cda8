// Texts of error types and device error codes from the platform's maps.
// Every miss gives the address of error_str_null, never null.
#include "lcutil/util.h"
#include "platform/deverr.h"

namespace {

// Fields of a device error code.
constexpr uint32_t kValueMask = 0xffu;       // bits 0 to 7: handed to the entry's text function
constexpr unsigned kSelectorShift = 8;       // bits 8 to 11: which map
constexpr uint32_t kSelectorMask = 0xfu;
constexpr unsigned kIdShift = 20;            // bits 20 to 29: entry id
constexpr uint32_t kIdMask = 0x3ffu;

const char *text_or_null_text(const char *text) { return text != nullptr ? text : error_str_null; }

}  // namespace

extern "C" {

const char error_str_null[5] = "NULL";

const char *get_err_type_str(int32_t type) {
    uint32_t count = 0;
    const dev_err_type_entry_t *map = dev_get_err_type_string_map(&count);
    if (map == nullptr) return error_str_null;
    for (uint32_t i = 0; i < count; ++i)
        if (map[i].type == type) return text_or_null_text(map[i].str);
    return error_str_null;
}

const char *deverrcode_to_str(uint32_t code) {
    uint32_t count = 0;
    const dev_err_enum_entry_t *map =
        dev_get_err_enum_string_map((code >> kSelectorShift) & kSelectorMask, &count);
    if (map == nullptr) return error_str_null;
    const uint32_t id = (code >> kIdShift) & kIdMask;
    for (uint32_t i = 0; i < count; ++i) {
        if (map[i].id != id) continue;
        if (map[i].to_str == nullptr) return error_str_null;
        return text_or_null_text(map[i].to_str(code & kValueMask));
    }
    return error_str_null;
}

}  // extern "C"
