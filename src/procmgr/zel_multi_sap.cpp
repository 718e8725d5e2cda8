// One request to every consumer of an opcode, then the replies, awaited one
// consumer at a time in list order until the first non-zero status word.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lcutil/procmgr.h"
#include "platform/zel.h"

namespace {

constexpr uint32_t kConsumerNode = 0xfe000000u;
constexpr uint32_t kIgnoreMode = 1;
constexpr uint32_t kStatusBudgetSpent = ETIME;
// A reply too short to hold its status word is a failed reply.
constexpr uint32_t kStatusShortReply = EBADMSG;

// The receive options that await the one reply whose token goes in word
// kTokenWord: words 0 and 2 hold the service's values for that, the rest
// is zero.
constexpr size_t kTokenWord = 3;
constexpr zel_recv_opts kAwaitOneReply = {{1, 0, 1, 0}};

// Array sizes are computed in 32 bits, the width of size_t on the card, so a
// count is refused alike on the card and on the desk.
bool array_bytes(uint32_t count, uint32_t each, size_t *out) {
    uint32_t bytes;
    if (__builtin_mul_overflow(count, each, &bytes)) return false;
    *out = bytes > 0 ? bytes : 1;  // malloc(0) may give null, which is not a failure here
    return true;
}

// The consumer list and the reply slots of one call, freed on every exit.
struct CallArrays {
    uint32_t *saps = nullptr;  // 0 marks a finished consumer
    zel_rr_slot *slots = nullptr;
    ~CallArrays() {
        free(saps);
        free(slots);
    }
};

// The reply's first word, host order; never read past the payload.
uint32_t status_word(const zel_msg &reply) {
    const void *payload = zel_payload_get(&reply);
    uint32_t word;
    if (payload == nullptr || zel_msg_payload_len(&reply) < sizeof word) return kStatusShortReply;
    memcpy(&word, payload, sizeof word);
    return word;
}

}  // namespace

extern "C" {

int32_t zel_multi_sap_notify(int32_t handle, uint32_t opcode, const void *payload, uint32_t length,
                             int32_t retries, uint32_t *status) {
    errno = 0;
    const int32_t counted = zel_opc_num_consumers_get(handle, opcode);
    if (counted < 0) return -1;
    const uint32_t count = static_cast<uint32_t>(counted);
    size_t list_bytes, slot_bytes;
    if (!array_bytes(count, sizeof(uint32_t), &list_bytes) || !array_bytes(count, sizeof(zel_rr_slot), &slot_bytes))
        return -1;

    CallArrays arrays;
    // Zero-filled: entries that the service leaves unfilled read as SAP 0,
    // which is neither sent to nor awaited.
    arrays.saps = static_cast<uint32_t *>(calloc(1, list_bytes));
    if (arrays.saps == nullptr) return -1;
    if (zel_opc_consumers_list(handle, opcode, arrays.saps, count) < 0) return -1;
    if (count == 0) return 0;
    arrays.slots = static_cast<zel_rr_slot *>(malloc(slot_bytes));
    if (arrays.slots == nullptr) return -1;

    uint32_t pending = count;
    for (uint32_t i = 0; i < count; ++i) {
        // SAP 0 is no consumer: nothing is sent there, and an entry of 0 is
        // never awaited, so it is finished from the start.
        if (arrays.saps[i] == 0) {
            --pending;
            continue;
        }
        const zel_addr dest = {kConsumerNode, arrays.saps[i]};
        if (zel_send(handle, &dest, opcode, payload, length, &arrays.slots[i], 0, 0) < 0) {
            arrays.saps[i] = 0;
            --pending;
        }
    }

    int32_t budget = retries < 1 ? 1 : retries;  // one budget for the whole call
    zel_recv_opts opts = kAwaitOneReply;
    if (pending == 0) {
        *status = 0;
        return 0;
    }

    uint32_t index = 0;
    for (;;) {
        if (arrays.saps[index] == 0) {
            index = (index + 1) % count;
        } else {
            opts.w[kTokenWord] = zel_rr_token_get(&arrays.slots[index]);
            zel_msg reply;
            if (zel_recv(handle, &reply, &opts) == 0) {
                bool failed = false;
                if (*status != kIgnoreMode) {
                    *status = status_word(reply);
                    failed = *status != 0;
                }
                zel_drop(handle, &reply);
                if (failed) return static_cast<int32_t>(arrays.saps[index]);
                arrays.saps[index] = 0;
                --pending;
            } else if (errno == ENOMSG || errno == ETIME) {
                --budget;  // the same consumer is awaited again
            } else {
                *status = static_cast<uint32_t>(zel_errno_get(handle));
                return -1;
            }
        }
        if (pending == 0) {
            *status = 0;
            return 0;
        }
        if (budget == 0) {
            *status = kStatusBudgetSpent;
            return static_cast<int32_t>(arrays.saps[index]);
        }
    }
}

}  // extern "C"
