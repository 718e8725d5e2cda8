// zel-sim: looks at the desk's messaging service from a shell.
//
//   zel-sim dir                    the directory of sockets and consumer lists
//   zel-sim wait NODE SAP [MS]     waits until a live handle holds the address
//   zel-sim consumers OPCODE       the live consumers of an opcode on 0xfe000000
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>
#include <vector>

#include "zel_sim.h"

namespace {

// Accepts text only when strtoull consumes all of it and the value fits 32 bits; *out is written
// only on success. With base 0 the prefix decides: 0x10 gives 16, 010 gives 8 and 10 gives 10.
bool parse_u32(const char *text, int base, uint32_t *out) {
    char *end = nullptr;
    // strtoull reports overflow through errno and never clears it, so a stale value would reject a
    // good number.
    errno = 0;
    const unsigned long long v = strtoull(text, &end, base);
    if (end == text || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

int usage() {
    fprintf(stderr, "usage: zel-sim dir | wait NODE SAP [MS] | consumers OPCODE\n");
    return 2;
}

int wait_for(uint32_t node, uint32_t sap, uint32_t ms) {
    const timespec step = {0, 20 * 1000000L};
    // The address is checked before the first sleep, so an MS of 0 still gets one check; the
    // default 5000 allows 251. waited adds up nominal 20 ms steps, not clock time, so the real
    // wait runs somewhat longer.
    for (uint32_t waited = 0; waited <= ms; waited += 20) {
        if (zel_sim_addr_alive(node, sap)) return 0;
        nanosleep(&step, nullptr);
    }
    fprintf(stderr, "zel-sim: nothing bound at %08x-%u after %u ms\n", node, sap, ms);
    return 1;
}

int list_consumers(uint32_t opcode) {
    // The queries below need a bound handle; SAP -1 asks for a fresh one, so concurrent runs do
    // not compete for an address.
    const int32_t handle = zel_bind(2, -1, nullptr, "zel-sim");
    if (handle < 0) {
        fprintf(stderr, "zel-sim: bind failed: %s\n", strerror(errno));
        return 1;
    }
    // Stays 1 unless both the count and the listing succeed.
    int status = 1;
    const int32_t count = zel_opc_num_consumers_get(handle, opcode);
    if (count >= 0) {
        std::vector<uint32_t> saps(static_cast<size_t>(count));
        if (zel_opc_consumers_list(handle, opcode, saps.data(), static_cast<uint32_t>(count)) >= 0) {
            for (uint32_t sap : saps) printf("%u\n", sap);
            status = 0;
        }
    }
    // Reported before the unbind, which could overwrite the errno of the failed query.
    if (status != 0) fprintf(stderr, "zel-sim: cannot list consumers: %s\n", strerror(errno));
    zel_unbind(handle, 0);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && !strcmp(argv[1], "dir")) {
        printf("%s\n", zel_sim_dir());
        return 0;
    }
    uint32_t node, sap, ms = 5000, opcode;
    // A malformed number makes the condition false and ends in usage() with status 2, distinct
    // from the 1 of a failed wait. Without MS, ms keeps its 5000.
    if ((argc == 4 || argc == 5) && !strcmp(argv[1], "wait") && parse_u32(argv[2], 16, &node) &&
        parse_u32(argv[3], 10, &sap) && (argc == 4 || parse_u32(argv[4], 10, &ms)))
        return wait_for(node, sap, ms);
    if (argc == 3 && !strcmp(argv[1], "consumers") && parse_u32(argv[2], 0, &opcode)) return list_consumers(opcode);
    return usage();
}
