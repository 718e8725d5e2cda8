// What a handle knows of each opcode's consumers, so that most lookups cost
// one fstat: the last listing, trusted while the list is unchanged and its
// consumers were seen alive a moment ago.
#include "handles.h"

namespace zel_sim {

namespace {

// How long a handle trusts that the consumers of a list it read still live
// while the list stays unchanged. A consumer killed without unbinding
// leaves its entry; a send to it fails at once, and the first lookup after
// this long finds it gone.
constexpr long long kProbeEveryMs = 100;
// How many lists' directories a handle holds open at most.
constexpr size_t kMaxHeldLists = 16;

bool all_alive(Handle *h, const std::vector<uint32_t> &saps) {
    for (uint32_t sap : saps)
        if (!h->prober.alive(zel_sim::socket_name(h->desk, zel_addr{h->addr.node, sap}))) return false;
    return true;
}

// Whether the handle's last listing still holds: the list unchanged since
// it was read (one fstat), its consumers seen alive within kProbeEveryMs
// or alive now.
bool still_holds(Handle *h, KnownConsumers &known) {
    zel_sim::ListStamp stamp;
    if (!known.listing.stamped || !zel_sim::list_stamp(h->desk, known.opcode, known.list_dir, &stamp) ||
        !(stamp == known.listing.stamp))
        return false;
    const long long now = now_ms();
    if (known.probed_at_ms >= 0 && now - known.probed_at_ms < kProbeEveryMs) return true;
    if (!all_alive(h, known.listing.saps)) return false;
    known.probed_at_ms = now;
    return true;
}

}  // namespace

// After a send found nobody at an address, every list of the handle is
// probed again at its next lookup, so that a consumer that died leaves it.
void distrust_listings(Handle *h) {
    for (KnownConsumers &k : h->known) k.probed_at_ms = -1;
}

KnownConsumers *known_consumers(Handle *h, uint32_t opcode) {
    for (KnownConsumers &k : h->known)
        if (k.opcode == opcode) return &k;
    return nullptr;
}

// The live consumers of opcode on the handle's node. While the list stays
// as the handle last read it, the listing is taken as it is: no lock, no
// scan. A consumer found dead sends the lookup through the scan, which
// removes its entry. Null when the directory's lock cannot be taken.
const std::vector<uint32_t> *lookup_consumers(Handle *h, uint32_t opcode) {
    KnownConsumers *known = known_consumers(h, opcode);
    if (known && still_holds(h, *known)) return &known->listing.saps;
    zel_sim::DirLock lock(h->desk);
    if (!lock.held()) return nullptr;
    if (!known) {
        h->known.emplace_back();
        known = &h->known.back();
        known->opcode = opcode;
    }
    // The scan probes every entry.
    known->probed_at_ms = now_ms();
    known->listing = zel_sim::live_consumers(h->desk, opcode, h->addr.node, h->prober, &known->list_dir);
    // A handle that asks about many opcodes keeps only the first lists'
    // directories open; the others are looked at by their paths.
    size_t held = 0;
    for (const KnownConsumers &k : h->known) held += k.list_dir ? 1 : 0;
    if (held > kMaxHeldLists) known->list_dir.close();
    return &known->listing.saps;
}

}  // namespace zel_sim
