// What travels between handles: one datagram per message, a fixed header
// followed by the payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/zel.h"

namespace zel_sim {

constexpr uint32_t kWireMagic = 0x5a454c31;  // "ZEL1"
constexpr uint32_t kMaxPayload = 65536;
constexpr size_t kNameSize = 64;

struct WireHeader {
    uint32_t magic;
    uint32_t opcode;
    uint32_t token;        // non-zero: the sender awaits a reply under it
    uint32_t reply_to;     // non-zero: this answers the request with that token
    uint32_t payload_len;  // bytes after the header
    char name[kNameSize];  // the sender's bind name, zero-terminated
};

// A received message as the receiving handle keeps it: the sender's address
// (taken from the socket it sent from, not from anything it claims), the
// header, then exactly payload_len bytes. One block, released by
// zel_drop.
struct Received {
    zel_addr src;
    uint32_t grown;  // non-zero: the block was made larger than a small message's
    WireHeader hdr;

    unsigned char *payload() { return reinterpret_cast<unsigned char *>(this + 1); }
};
static_assert(offsetof(Received, hdr) + sizeof(WireHeader) == sizeof(Received),
              "the payload follows the header directly");

}  // namespace zel_sim
