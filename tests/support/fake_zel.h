// A recording fake of the messaging service for unit tests. Each zel_* call
// is appended to fake_zel::calls with its arguments (records and payloads
// copied byte for byte), then answered by the matching hook when one is set,
// else by a plain success.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/zel.h"

namespace fake_zel {

struct Call {
    std::string fn;
    int32_t handle = 0;
    int32_t kind = 0;     // zel_bind
    int32_t sap = 0;      // zel_bind
    std::string name;     // zel_bind
    std::vector<uint8_t> record;  // bind or receive options, as passed
    zel_addr dest{};      // zel_send
    uint32_t opcode = 0;
    bool payload_null = false;
    std::vector<uint8_t> payload;  // zel_send
    uint32_t len = 0;
    const zel_rr_slot *slot = nullptr;
    uint32_t flags = 0, reserved = 0;
    uint32_t value = 0;   // option word, count
    const zel_msg *msg = nullptr;
};

// A hook returns the call's result and may set errno or fill out-buffers.
struct Hooks {
    std::function<int32_t(const Call &)> bind, unbind, send, drop, options_set, num_consumers;
    std::function<int32_t(const Call &, zel_msg *)> recv;
    std::function<int32_t(const Call &, uint32_t *saps)> consumers_list;
    std::function<uint16_t(const Call &)> options_get;
    // Takes precedence over options_get: the whole 32-bit register that the
    // caller of zel_options_get receives, bits above 15 included.
    std::function<uint32_t(const Call &)> options_get_wide;
    std::function<uint32_t(const zel_rr_slot *)> token_get;
    std::function<int32_t(int32_t)> errno_get;
};

extern std::vector<Call> calls;
extern Hooks hooks;

void reset();  // clears calls and hooks
std::vector<std::string> names();  // fn of each call, in order

}  // namespace fake_zel
