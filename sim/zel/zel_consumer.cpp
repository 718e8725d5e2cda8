// zel-consumer: a consumer of one opcode on the desk's messaging service.
// It binds, offers itself as a consumer of the opcode, prints one line per
// request and answers each as told: with a status word, never, or with a
// reply too short to hold one.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>

#include "zel_sim.h"

namespace {

// Used only with --sap. Without it zel_bind picks the node itself, from ZEL_SIM_NODE when that is
// set, so the two ways of binding can land on different nodes.
constexpr uint32_t kNode = 0xfe000000u;
// The receive carries on after EINTR, so a signal does not end it early. This limit is what brings
// the loop back to look at g_stop, about 100 ms later at worst.
constexpr int kWaitSliceMs = 100;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void usage() {
    fprintf(stderr,
            "usage: zel-consumer --opcode N [--sap N] [--name TEXT]\n"
            "                    [--status WORD | --never-reply | --short-reply BYTES]\n"
            "                    [--delay MS] [--count N]\n"
            "  --sap N          bind SAP N of node 0xfe000000 (default: a fresh SAP)\n"
            "  --status WORD    answer every request with this 32-bit status (default 0)\n"
            "  --never-reply    take requests and never answer\n"
            "  --short-reply B  answer with only B bytes (0 to 3) of the status word\n"
            "  --delay MS       wait this long before each answer\n"
            "  --count N        exit after N requests\n"
            "Prints \"ready sap=N\" once registered, then one line per request.\n");
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so "010" gives 8. "-1" wraps to the largest
// 64-bit value and fails the range check. A null text, which is how a missing value arrives, fails
// too, and *out is then left alone.
bool parse_u32(const char *text, uint32_t *out) {
    if (!text) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// nanosleep writes the time left back into ts, so an interrupted sleep resumes with the rest,
// unless the signal asked to stop. 1500 ms becomes 1 s and 500000000 ns.
void sleep_ms(uint32_t ms) {
    timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_stop) {
    }
}

struct Options {
    uint32_t opcode = 0;
    bool have_opcode = false;
    uint32_t sap = 0;
    const char *name = "zel-consumer";
    uint32_t status = 0;
    bool never_reply = false;
    // -1 sends the whole status word; 0 is a choice of its own, an empty reply.
    int32_t short_reply = -1;
    uint32_t delay_ms = 0;
    uint32_t count = 0;
};

bool parse_args(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint32_t n = 0;
        if (!strcmp(arg, "--never-reply")) {
            o->never_reply = true;
            continue;
        }
        // Tested before the number parse below, since a name is free text.
        if (!strcmp(arg, "--name") && value) {
            o->name = value;
        } else if (!parse_u32(value, &n)) {
            return false;
        } else if (!strcmp(arg, "--opcode")) {
            o->opcode = n;
            o->have_opcode = true;
        } else if (!strcmp(arg, "--sap")) {
            o->sap = n;
        } else if (!strcmp(arg, "--status")) {
            o->status = n;
        } else if (!strcmp(arg, "--short-reply") && n < 4) {
            // A value of 4 or more matches no branch and ends in the usage text.
            o->short_reply = static_cast<int32_t>(n);
        } else if (!strcmp(arg, "--delay")) {
            o->delay_ms = n;
        } else if (!strcmp(arg, "--count")) {
            o->count = n;
        } else {
            return false;
        }
        ++i;
    }
    return o->have_opcode;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse_args(argc, argv, &o)) {
        usage();
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int32_t handle = o.sap ? zel_sim_bind_at(kNode, o.sap, o.name) : zel_bind(2, -1, nullptr, o.name);
    if (handle < 0) {
        fprintf(stderr, "zel-consumer: bind failed: %s\n", strerror(errno));
        return 1;
    }
    zel_addr self;
    zel_sim_handle_addr(handle, &self);
    if (zel_sim_register_consumer(handle, o.opcode) < 0) {
        fprintf(stderr, "zel-consumer: cannot register for opcode %u: %s\n", o.opcode, strerror(errno));
        zel_unbind(handle, 0);
        return 1;
    }
    // Printed only after registration and flushed at once, so whoever reads it through a pipe can
    // send straight away.
    printf("ready sap=%u\n", self.sap);
    fflush(stdout);

    uint32_t served = 0;
    while (!g_stop && (o.count == 0 || served < o.count)) {
        zel_msg msg;
        if (zel_sim_recv_for(handle, &msg, 0, kWaitSliceMs) != 0) continue;
        ++served;
        printf("request sap=%u opcode=%u from=%08x-%u name=\"%s\" len=%u payload=", self.sap, msg.opcode,
               msg.src.node, msg.src.sap, zel_sim_sender_name(&msg), msg.payload_len);
        const auto *bytes = static_cast<const unsigned char *>(zel_payload_get(&msg));
        for (uint32_t i = 0; i < msg.payload_len && i < 32; ++i) printf("%02x", bytes[i]);
        printf("\n");
        fflush(stdout);
        // A zero token means the sender awaits nothing, and zel_sim_reply would refuse it with
        // EINVAL. Such a request still counts towards --count.
        if (!o.never_reply && msg.token != 0) {
            sleep_ms(o.delay_ms);
            // A short reply is the first bytes of the word in memory order: on a little-endian
            // machine, status 0x11223344 cut to 2 sends 44 33.
            const uint32_t len = o.short_reply >= 0 ? static_cast<uint32_t>(o.short_reply) : 4;
            if (zel_sim_reply(handle, &msg, &o.status, len) < 0)
                fprintf(stderr, "zel-consumer: reply failed: %s\n", strerror(errno));
        }
        // Comes last because it releases the payload and zeroes msg, whose source and token the
        // reply needs.
        zel_drop(handle, &msg);
    }
    zel_unbind(handle, 0);
    return 0;
}
