// Time-zone messages: the card announces a new "TZ" value with opcode 3102;
// a process that follows it marks the opcode on its handle once and offers
// each received message here.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lcutil/procmgr.h"
#include "platform/zel.h"

namespace {

constexpr uint32_t kOpTimeZone = 3102;
constexpr uint32_t kTimeZoneOption = 0x10;
constexpr uint32_t kOptionWordMask = 0xFFFFu;

// One set-up per process, whatever handle it was made on. Atomic, as two
// threads may make the first set-up at once; both then set the same bit.
std::atomic<bool> g_time_zone_set_up{false};

// setenv needs a terminated text; the payload is only payload_len bytes and
// may lack the terminator. A payload that holds its terminator is used in
// place; one without it is copied up to its end and terminated.
void apply_time_zone(const zel_msg *msg) {
    const auto *payload = static_cast<const char *>(zel_payload_get(msg));
    const uint32_t received = zel_msg_payload_len(msg);
    const size_t len = payload ? strnlen(payload, received) : 0;
    if (payload != nullptr && len < received) {
        setenv("TZ", payload, 1);
        return;
    }
    char *text = static_cast<char *>(malloc(len + 1));
    if (text == nullptr) return;  // the change is not reported, as any failed change
    if (len > 0) memcpy(text, payload, len);
    text[len] = '\0';
    setenv("TZ", text, 1);
    free(text);
}

}  // namespace

extern "C" {

int32_t proc_mgr_process_message_init(int32_t handle) {
    if (g_time_zone_set_up.load()) return 0;
    const uint32_t word = (static_cast<uint32_t>(zel_options_get(handle, kOpTimeZone)) | kTimeZoneOption) &
                          kOptionWordMask;
    zel_options_set(handle, kOpTimeZone, static_cast<uint16_t>(word));
    g_time_zone_set_up.store(true);
    return 0;
}

int32_t proc_mgr_process_message(int32_t handle, zel_msg *msg) {
    if (zel_opc_get(msg) != kOpTimeZone) return -1;
    apply_time_zone(msg);
    zel_drop(handle, msg);
    return 0;
}

}  // extern "C"
