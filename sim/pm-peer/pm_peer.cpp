// pm-peer: stands where the card's process manager listens (node 0xfe000000,
// SAP 924) and prints every request it receives, decoded, one line each:
//
//   opcode=405 request=shutdown name="ProcMgr Command"
//   opcode=419 request=heartbeat name="ProcMgr Command" switch=1 value=0xdeadface
//   opcode=438 request=start name="ProcMgr StartApp" path="/bin/app" code=0
//
// until it is stopped (SIGTERM, SIGINT) or has printed --count lines.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zel_sim.h"

namespace {

constexpr uint32_t kNode = 0xfe000000u;
constexpr uint32_t kSap = 924;
constexpr int kWaitSliceMs = 100;
constexpr uint32_t kPathField = 64;
constexpr uint32_t kAppPayloadLen = kPathField + 4;
constexpr uint32_t kHeartbeatPayloadLen = 5;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char *request_name(uint32_t opcode) {
    switch (opcode) {
    case 405: return "shutdown";
    case 410: return "partial-stop";
    case 411: return "partial-start";
    case 419: return "heartbeat";
    case 438: return "start";
    case 439: return "stop";
    case 440: return "load-conf";
    default: return "unknown";
    }
}

// Prints text the way a console can show it: anything that is not plain
// printable ASCII, and the quote and backslash, as \xNN.
void print_quoted(const unsigned char *text, size_t len) {
    putchar('"');
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = text[i];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') putchar(c);
        else printf("\\x%02x", c);
    }
    putchar('"');
}

void print_request(const zel_msg &msg) {
    const uint32_t opcode = msg.opcode;
    const auto *p = static_cast<const unsigned char *>(msg.payload);
    const uint32_t len = msg.payload_len;
    const char *name = zel_sim_sender_name(&msg);
    printf("opcode=%u request=%s name=", opcode, request_name(opcode));
    print_quoted(reinterpret_cast<const unsigned char *>(name), strlen(name));

    if (opcode == 405 || opcode == 410 || opcode == 411) {
        if (len != 0) printf(" len=%u (expected 0)", len);
    } else if (opcode == 419) {
        if (len == kHeartbeatPayloadLen) {
            uint32_t value;  // host order, unaligned at offset 1
            memcpy(&value, p + 1, sizeof value);
            printf(" switch=%u value=0x%08x", p[0], value);
        } else {
            printf(" len=%u (expected %u)", len, kHeartbeatPayloadLen);
        }
    } else if (opcode == 438 || opcode == 439 || opcode == 440) {
        if (len == kAppPayloadLen) {
            const void *end = memchr(p, 0, kPathField);
            const size_t path_len = end ? static_cast<size_t>(static_cast<const unsigned char *>(end) - p) : kPathField;
            uint32_t code;
            memcpy(&code, p + kPathField, sizeof code);
            printf(" path=");
            print_quoted(p, path_len);
            if (!end) printf(" (unterminated)");
            printf(" code=%u", code);
        } else {
            printf(" len=%u (expected %u)", len, kAppPayloadLen);
        }
    } else {
        printf(" len=%u", len);
    }
    printf("\n");
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long count = 0;
    if (argc == 3 && !strcmp(argv[1], "--count")) {
        char *end = nullptr;
        count = strtoul(argv[2], &end, 10);
        if (*end != '\0' || count == 0) argc = 0;
    }
    if (argc != 1 && argc != 3) {
        fprintf(stderr, "usage: pm-peer [--count N]\n");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int32_t handle = zel_sim_bind_at(kNode, kSap, "ProcMgr");
    if (handle < 0) {
        fprintf(stderr, "pm-peer: cannot bind %08x-%u in %s: %s\n", kNode, kSap, zel_sim_dir(), strerror(errno));
        return 1;
    }
    fprintf(stderr, "pm-peer: listening at %08x-%u in %s\n", kNode, kSap, zel_sim_dir());

    unsigned long printed = 0;
    while (!g_stop && (count == 0 || printed < count)) {
        zel_msg msg;
        if (zel_sim_recv_for(handle, &msg, 0, kWaitSliceMs) != 0) continue;
        print_request(msg);
        zel_drop(handle, &msg);
        ++printed;
    }
    zel_unbind(handle, 0);
    return 0;
}
