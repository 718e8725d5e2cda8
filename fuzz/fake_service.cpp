/*
 * Plays the messaging service in memory: the fuzzer's bytes pick each outcome, and the shared
 * state remembers what was handed out so that later calls can be checked against it. A run starts
 * with reset; then a consumer count, a list of that length, sends in list order, receives by token
 * and a drop for each message received. Sending writes a token into the caller's slot, and
 * receiving accepts just the token of a consumer that is still pending. A broken expectation stops
 * at a FUZZ_CHECK, while a chosen failure sets errno and returns -1.
 */
#include "fake_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fake_service {

State state;

// Keeps the pointer without taking ownership, so input must outlive the run. Replacing the whole
// state also forgets the slot base and the consumers of the run before.
void reset(FuzzInput *input) {
    state = State{};
    state.input = input;
}

namespace {

constexpr uint32_t kConsumerNode = 0xfe000000u;
constexpr size_t kTokenOffset = 3;  // deliberately unaligned inside the slot

// Index 2 gives 0x1002; zel_recv subtracts token_of(0) to get the index back.
uint32_t token_of(size_t index) { return 0x1000u + static_cast<uint32_t>(index); }

// The first consumer still awaited, counting those of SAP 0 or not.
int first_pending(bool skip_sap0) {
    for (size_t i = 0; i < state.consumers.size(); ++i) {
        const Consumer &c = state.consumers[i];
        // A consumer whose send failed is never pending, since no reply can come for it.
        if (c.sent && !c.answered && !(skip_sap0 && c.sap == 0)) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace
}  // namespace fake_service

using fake_service::state;

extern "C" {

int32_t zel_bind(int32_t, int32_t, const zel_bind_opts *, const char *) { return fake_service::kHandle; }
int32_t zel_unbind(int32_t, int32_t) { return 0; }

int32_t zel_opc_num_consumers_get(int32_t handle, uint32_t) {
    FUZZ_CHECK(handle == fake_service::kHandle);
    const uint8_t b = state.input->byte();
    if (b == 0xff) {
        state.count_failed = true;
        errno = EIO;
        return -1;
    }
    // Gives 0 to 6: byte 10 becomes 3. After a failure the count stays -1, which the list call
    // refuses.
    state.count = b % (fake_service::kMaxConsumers + 1);
    return state.count;
}

int32_t zel_opc_consumers_list(int32_t handle, uint32_t, uint32_t *saps, uint32_t count) {
    FUZZ_CHECK(handle == fake_service::kHandle);
    FUZZ_CHECK(state.count >= 0 && count == static_cast<uint32_t>(state.count));
    if (state.input->byte() == 0xff) {
        state.list_failed = true;
        errno = EIO;
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The service never lists SAP 0; this one sometimes does, and the
        // collection must still end.
        const uint8_t b = state.input->byte();
        // SAPs fall in 100 to 107 and may repeat: bytes 2 and 10 both give 102.
        saps[i] = b == 0xfe ? 0 : 100 + b % 8;
        fake_service::Consumer c;
        c.sap = saps[i];
        state.consumers.push_back(c);
    }
    return 0;
}

int32_t zel_send(int32_t handle, const zel_addr *dest, uint32_t, const void *, uint32_t,
                 zel_rr_slot *slot, uint32_t flags, uint32_t reserved) {
    FUZZ_CHECK(handle == fake_service::kHandle);
    ++state.sends;
    zel_addr to;
    memcpy(&to, dest, sizeof to);
    FUZZ_CHECK(to.node == fake_service::kConsumerNode);
    FUZZ_CHECK(flags == 0 && reserved == 0 && slot != nullptr);
    // Requests go out in list order; only a listed SAP 0 may be passed over.
    size_t i = static_cast<size_t>(state.last_asked + 1);
    // The search starts after the latest consumer asked, so repeated SAPs map to successive
    // entries. With the list 102, 0, 102, the second send to 102 skips index 1 and lands on index
    // 2.
    while (i < state.consumers.size() && state.consumers[i].sap != to.sap) {
        FUZZ_CHECK(state.consumers[i].sap == 0);
        ++i;
    }
    FUZZ_CHECK(i < state.consumers.size());
    state.last_asked = static_cast<int>(i);
    fake_service::Consumer &c = state.consumers[i];
    c.asked = true;
    // One 25-byte slot per consumer, in list order, at a 25-byte stride.
    const auto *at = reinterpret_cast<const unsigned char *>(slot);
    // The first send may be for a later index when a SAP 0 was passed over, so the base is worked
    // back from it: for index 1 it lies 25 bytes before the slot.
    if (state.slots == nullptr) state.slots = at - 25 * i;
    FUZZ_CHECK(at == state.slots + 25 * i);
    c.slot = slot;
    // A failed send leaves the consumer asked but not sent, and its slot without a token.
    if (state.input->byte() % 5 == 4) {
        errno = EIO;
        return -1;
    }
    const uint32_t token = fake_service::token_of(i);
    memcpy(slot->bytes + fake_service::kTokenOffset, &token, sizeof token);
    c.sent = true;
    return 0;
}

uint32_t zel_rr_token_get(const zel_rr_slot *slot) {
    uint32_t token;
    memcpy(&token, slot->bytes + fake_service::kTokenOffset, sizeof token);
    return token;
}

int32_t zel_recv(int32_t handle, zel_msg *msg, const zel_recv_opts *opts) {
    FUZZ_CHECK(handle == fake_service::kHandle);
    ++state.receives;
    FUZZ_CHECK(opts->w[0] == 1 && opts->w[1] == 0 && opts->w[2] == 1);
    for (int i = 4; i < 10; ++i) FUZZ_CHECK(opts->w[i] == 0);
    // The awaited reply is that of the first consumer still pending.
    const uint32_t token = opts->w[3];
    // Both ways of treating a listed SAP 0 are accepted: with 0 and 103 sent to and unanswered,
    // token 0x1000 or 0x1001 passes. With nobody pending both are -1, so a needless receive fails
    // the check.
    const int any = fake_service::first_pending(false), nonzero = fake_service::first_pending(true);
    FUZZ_CHECK((any >= 0 && token == fake_service::token_of(static_cast<size_t>(any))) ||
               (nonzero >= 0 && token == fake_service::token_of(static_cast<size_t>(nonzero))));
    const size_t index = token - fake_service::token_of(0);

    if (state.input->empty()) {
        errno = ETIME;  // nothing more comes: the budget runs out
        return -1;
    }
    switch (state.input->byte() % 4) {
    case 0: {
        // Lengths of 0 to 6 fall on both sides of the 4-byte status word.
        const size_t length = state.input->byte() % 7;
        const std::string bytes = state.input->bytes(length);
        // Under AddressSanitizer even an empty payload is a block of its
        // own, so that reading its first byte is caught.
        void *payload = malloc(bytes.size());
        memcpy(payload, bytes.data(), bytes.size());
        memset(msg, 0, sizeof *msg);
        msg->opcode = 1;
        msg->payload = payload;
        msg->payload_len = static_cast<uint32_t>(bytes.size());
        msg->token = token;
        msg->priv = payload;
        state.last_length = bytes.size();
        // A shorter reply leaves last_word as it was, so read it together with last_length.
        if (bytes.size() >= 4) memcpy(&state.last_word, bytes.data(), 4);
        state.consumers[index].answered = true;
        ++state.outstanding;
        return 0;
    }
    // None of the failing cases marks the consumer answered, so it stays pending and may be
    // awaited again.
    case 1:
        errno = ENOMSG;
        return -1;
    case 2:
        errno = ETIME;
        return -1;
    default:
        ++state.hard_failures;
        errno = EIO;
        return -1;
    }
}

uint32_t zel_opc_get(const zel_msg *msg) { return msg->opcode; }
void *zel_payload_get(const zel_msg *msg) { return msg->payload; }

int32_t zel_drop(int32_t handle, zel_msg *msg) {
    FUZZ_CHECK(handle == fake_service::kHandle);
    FUZZ_CHECK(state.outstanding > 0);
    --state.outstanding;
    ++state.drops;
    // Freed through priv, which zel_recv set to the payload's block.
    free(msg->priv);
    msg->priv = nullptr;
    return 0;
}

uint16_t zel_options_get(int32_t handle, uint32_t opcode) {
    FUZZ_CHECK(handle == fake_service::kHandle && opcode == 3102);
    ++state.options_gets;
    return state.options_read;
}

int32_t zel_options_set(int32_t handle, uint32_t opcode, uint16_t options) {
    FUZZ_CHECK(handle == fake_service::kHandle && opcode == 3102);
    ++state.options_sets;
    // Kept apart from options_read, so a get after a set still answers the old value.
    state.options_written = options;
    return 0;
}

int32_t zel_errno_get(int32_t handle) {
    FUZZ_CHECK(handle == fake_service::kHandle);
    return fake_service::kServiceErrno;
}

}  // extern "C"
