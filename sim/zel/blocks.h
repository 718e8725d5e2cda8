// The blocks that received messages live in. Most messages are small and
// take one block of a fixed size, which the thread that drops one keeps for
// its next message; a larger message grows its block.
#pragma once

#include <cstddef>

#include "wire.h"

namespace zel_sim {

// Most messages are small: a receive reads them straight into a block of
// their own with room for this many payload bytes (512 bytes in all), so
// that a message costs one allocation and no copy. Only the part of a
// larger one beyond the block goes to the handle's room, to be copied.
constexpr size_t kInlinePayload = 512 - sizeof(Received);
constexpr size_t kInlineBytes = sizeof(WireHeader) + kInlinePayload;  // of the datagram

// A block for one message of up to kInlinePayload bytes, or null.
Received *new_block();
// Frees a message's block, or keeps it among the thread's spares.
void release(Received *r);

}  // namespace zel_sim
