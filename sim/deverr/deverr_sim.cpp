// Stand-in device-error maps of the card: the error types and four
// error-enumeration maps (forwarding engine, fabric interface, port MACs and
// PHYs, host interface). All maps and texts are constant.
#include "platform/deverr.h"

namespace {

// Takes the length from the array type, so the counts follow the tables when entries are added. A
// plain pointer does not compile here.
template <typename T, unsigned N>
constexpr uint32_t count_of(const T (&)[N]) { return N; }

// An entry may have a null text, as type 9 does, so a user of the table has to test the text as
// well as find the entry.
const dev_err_type_entry_t kErrTypes[] = {
    {0, "No error"},
    {1, "Parity error"},
    {2, "Single-bit ECC error (corrected)"},
    {3, "Multi-bit ECC error"},
    {4, "CRC error"},
    {5, "Access timeout"},
    {6, "FIFO overflow"},
    {7, "FIFO underflow"},
    {8, "Link down"},
    {9, nullptr},  // reserved, has no text
    {10, "Thermal alarm"},
};

// The text of value in a list, or null past its end.
template <unsigned N>
const char *pick(const char *const (&texts)[N], unsigned int value) {
    // The index is unsigned, so this one comparison covers every bad value: with three texts, 2
    // gives the last and 3 gives null.
    return value < N ? texts[value] : nullptr;
}

// The position in the list is the error value: 0 is "L2 MAC table", 7 is "MPLS label table", and 8
// or more gives null. Inserting a text in the middle would renumber those after it.
const char *lookup_memory(unsigned int v) {
    static const char *const texts[] = {
        "L2 MAC table", "L3 host table", "L3 LPM table", "ingress ACL TCAM",
        "egress ACL TCAM", "next-hop table", "VLAN table", "MPLS label table",
    };
    return pick(texts, v);
}

const char *packet_buffer(unsigned int v) {
    static const char *const texts[] = {
        "ingress cell buffer", "egress cell buffer", "cell pointer memory", "packet descriptor pool",
    };
    return pick(texts, v);
}

const char *queue_manager(unsigned int v) {
    static const char *const texts[] = {
        "unicast queue overflow", "multicast queue overflow", "scheduler credit underrun",
    };
    return pick(texts, v);
}

// Here the value is the number of the link, so the texts must stay in link order.
const char *fabric_link(unsigned int v) {
    static const char *const texts[] = {
        "fabric link 0 lost sync", "fabric link 1 lost sync", "fabric link 2 lost sync",
        "fabric link 3 lost sync", "fabric link 4 lost sync", "fabric link 5 lost sync",
        "fabric link 6 lost sync", "fabric link 7 lost sync",
    };
    return pick(texts, v);
}

const char *fabric_cell(unsigned int v) {
    static const char *const texts[] = {
        "cell header CRC", "cell sequence gap", "cell reassembly timeout",
    };
    return pick(texts, v);
}

// By the code layout in util.h, 0x00100205 selects map 2, entry id 1 and value 5, which ends here
// as "MAC remote fault".
const char *port_mac(unsigned int v) {
    static const char *const texts[] = {
        "MAC rx FCS error", "MAC rx jabber", "MAC tx underrun", "MAC rx FIFO overflow",
        "MAC local fault", "MAC remote fault",
    };
    return pick(texts, v);
}

const char *port_phy(unsigned int v) {
    static const char *const texts[] = {
        "PHY loss of signal", "PHY loss of lock", "PHY PCS block lock lost", "PHY high BER",
    };
    return pick(texts, v);
}

// Code 0x00100302 selects map 3, id 1 and value 2: "PCIe completion timeout".
const char *host_pcie(unsigned int v) {
    static const char *const texts[] = {
        "PCIe correctable error", "PCIe uncorrectable error", "PCIe completion timeout",
        "PCIe unsupported request",
    };
    return pick(texts, v);
}

// Ids start at 1, so an id is not the index of its entry; entries have to be found by comparing
// ids.
const dev_err_enum_entry_t kForwarding[] = {
    {1, lookup_memory, 0},
    {2, packet_buffer, 0},
    {3, queue_manager, 0},
};

// The ids jump from 2 to 7, and the last entry has no function: a caller must test the pointer
// before calling through it.
const dev_err_enum_entry_t kFabric[] = {
    {1, fabric_link, 0},
    {2, fabric_cell, 0},
    {7, nullptr, 0},  // reserved id, no text function
};

const dev_err_enum_entry_t kPorts[] = {
    {1, port_mac, 0},
    {2, port_phy, 0},
};

const dev_err_enum_entry_t kHost[] = {
    {1, host_pcie, 0},
};

}  // namespace

extern "C" {

// Stores 11, which counts the entry without a text too. The table is static, so the caller neither
// frees nor changes it.
const dev_err_type_entry_t *dev_get_err_type_string_map(uint32_t *count) {
    *count = count_of(kErrTypes);
    return kErrTypes;
}

// The selector field of a device error code has four bits, so 4 to 15 can arrive as well. For
// those *count is left unwritten: test the returned pointer before using the count.
const dev_err_enum_entry_t *dev_get_err_enum_string_map(uint32_t selector, uint32_t *count) {
    switch (selector) {
    case 0: *count = count_of(kForwarding); return kForwarding;
    case 1: *count = count_of(kFabric); return kFabric;
    case 2: *count = count_of(kPorts); return kPorts;
    case 3: *count = count_of(kHost); return kHost;
    default: return nullptr;  // no such block on this card
    }
}

}  // extern "C"
