// A messaging service for the fuzz targets whose every answer comes from
// the fuzzer's input: consumer counts and lists, failing sends, and replies
// of any length (each in a heap block of exactly its size, so that a read
// past a payload is caught), lost replies and hard failures. It checks what
// the library passes on the way: records, addresses, slots and tokens.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "platform/zel.h"

namespace fake_service {

constexpr int32_t kHandle = 7;
constexpr int32_t kServiceErrno = 0x1234;  // what zel_errno_get answers
constexpr uint32_t kMaxConsumers = 6;

struct Consumer {
    uint32_t sap = 0;
    bool asked = false;     // a request was sent to it
    bool sent = false;      // and the send succeeded
    bool answered = false;  // its reply was received
    const zel_rr_slot *slot = nullptr;
};

struct State {
    FuzzInput *input = nullptr;
    bool count_failed = false, list_failed = false;
    int32_t count = -1;
    std::vector<Consumer> consumers;
    int last_asked = -1;                  // index of the latest consumer sent to
    const unsigned char *slots = nullptr;  // where consumer 0's slot is
    int sends = 0, receives = 0, hard_failures = 0, options_gets = 0, options_sets = 0;
    uint16_t options_read = 0;  // what zel_options_get answers
    uint16_t options_written = 0;
    int outstanding = 0;  // received messages not dropped yet
    int drops = 0;
    size_t last_length = 0;  // of the latest reply
    uint32_t last_word = 0;  // its status word, when it has 4 bytes or more
};

extern State state;

// Starts a run driven by input.
void reset(FuzzInput *input);

}  // namespace fake_service
