/*
 * Replaces the messaging service's C functions with versions that first append a Call to the
 * shared list and then return what the matching hook says, or a fixed default. Tests set hooks
 * before running the code under test and read the list afterwards. Both are plain globals without
 * a lock, so they carry over from one test to the next unless reset() is called.
 */
#include "fake_zel.h"

#include <cstring>

namespace fake_zel {

std::vector<Call> calls;
Hooks hooks;

void reset() {
    calls.clear();
    hooks = Hooks{};
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Call &c : calls) out.push_back(c.fn);
    return out;
}

namespace {
// A null pointer gives an empty vector whatever n is, so callers may pass sizeof *opts for absent
// options: sizeof does not evaluate its operand.
std::vector<uint8_t> bytes(const void *p, size_t n) {
    if (p == nullptr) return {};
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}
// The reference points into the calls vector and holds only until the next record(). A hook that
// makes a zel_* call itself must not use its Call argument afterwards.
Call &record(const char *fn, int32_t handle) {
    calls.push_back(Call{});
    calls.back().fn = fn;
    calls.back().handle = handle;
    return calls.back();
}
}  // namespace

}  // namespace fake_zel

using namespace fake_zel;

extern "C" {

int32_t zel_bind(int32_t kind, int32_t sap, const zel_bind_opts *opts, const char *name) {
    Call &c = record("zel_bind", 0);
    c.kind = kind;
    c.sap = sap;
    c.record = bytes(opts, sizeof *opts);
    c.name = name ? name : "";
    // Without a hook each bind returns the same handle, 3.
    return hooks.bind ? hooks.bind(c) : 3;
}

int32_t zel_unbind(int32_t handle, int32_t flags) {
    Call &c = record("zel_unbind", handle);
    c.flags = static_cast<uint32_t>(flags);
    return hooks.unbind ? hooks.unbind(c) : 0;
}

int32_t zel_send(int32_t handle, const zel_addr *dest, uint32_t opcode, const void *payload,
                 uint32_t len, zel_rr_slot *slot, uint32_t flags, uint32_t reserved) {
    Call &c = record("zel_send", handle);
    // The address is copied, so the record outlives the caller's variable. Slot and message are
    // kept as bare pointers and are good only for comparing once their owner is gone.
    memcpy(&c.dest, dest, sizeof c.dest);
    c.opcode = opcode;
    // Tells a null payload from an empty one, since both leave c.payload empty.
    c.payload_null = payload == nullptr;
    c.payload = bytes(payload, len);
    c.len = len;
    c.slot = slot;
    c.flags = flags;
    c.reserved = reserved;
    return hooks.send ? hooks.send(c) : 0;
}

int32_t zel_recv(int32_t handle, zel_msg *msg, const zel_recv_opts *opts) {
    Call &c = record("zel_recv", handle);
    c.record = bytes(opts, sizeof *opts);
    c.msg = msg;
    // With no hook this reports success but leaves msg as the caller had it.
    return hooks.recv ? hooks.recv(c, msg) : 0;
}

uint32_t zel_opc_get(const zel_msg *msg) {
    // The answer comes from the message itself, so a recv hook has to fill in opcode and payload.
    record("zel_opc_get", 0).msg = msg;
    return msg->opcode;
}

void *zel_payload_get(const zel_msg *msg) {
    record("zel_payload_get", 0).msg = msg;
    return msg->payload;
}

int32_t zel_drop(int32_t handle, zel_msg *msg) {
    Call &c = record("zel_drop", handle);
    c.msg = msg;
    return hooks.drop ? hooks.drop(c) : 0;
}

// A service returns its option word in a full register, and nothing makes it
// clear the bits above 15. The fake is defined with a 32-bit result and
// exported under the service's name, so a test can hand such a word back.
uint32_t fake_zel_options_get(int32_t handle, uint32_t opcode) {
    Call &c = record("zel_options_get", handle);
    c.opcode = opcode;
    if (hooks.options_get_wide) return hooks.options_get_wide(c);
    return hooks.options_get ? hooks.options_get(c) : 0;
}
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wattribute-alias"
#endif
// An alias needs its target defined in this same file under its unmangled name, which extern "C"
// provides. Both names then share one function body.
uint16_t zel_options_get(int32_t handle, uint32_t opcode) __attribute__((alias("fake_zel_options_get")));
#pragma GCC diagnostic pop

int32_t zel_options_set(int32_t handle, uint32_t opcode, uint16_t options) {
    Call &c = record("zel_options_set", handle);
    c.opcode = opcode;
    c.value = options;
    return hooks.options_set ? hooks.options_set(c) : 0;
}

int32_t zel_opc_num_consumers_get(int32_t handle, uint32_t opcode) {
    Call &c = record("zel_opc_num_consumers_get", handle);
    c.opcode = opcode;
    return hooks.num_consumers ? hooks.num_consumers(c) : 0;
}

int32_t zel_opc_consumers_list(int32_t handle, uint32_t opcode, uint32_t *saps, uint32_t count) {
    Call &c = record("zel_opc_consumers_list", handle);
    c.opcode = opcode;
    c.value = count;
    // The default of 0 leaves saps unwritten.
    return hooks.consumers_list ? hooks.consumers_list(c, saps) : 0;
}

uint32_t zel_rr_token_get(const zel_rr_slot *slot) {
    record("zel_rr_token_get", 0).slot = slot;
    return hooks.token_get ? hooks.token_get(slot) : 0;
}

int32_t zel_errno_get(int32_t handle) {
    record("zel_errno_get", handle);
    return hooks.errno_get ? hooks.errno_get(handle) : 0;
}

}  // extern "C"
