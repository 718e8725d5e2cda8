// The layouts that the card's peers and the library's callers rely on,
// checked on the target that runs this test: the exported types, the records
// handed to the messaging service, and the bytes that go out as this target
// sends them. The card is big-endian, so there every word leaves most
// significant byte first (0xDEADFACE as DE AD FA CE) and the expected bytes
// below are the card's, literally; on a little-endian desk each word of them
// is reversed before the comparison.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lcutil/lcutil.h"
#include "platform/deverr.h"
#include "platform/zel.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr bool kBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The card's bytes as this target holds them: the 32-bit words at the given
// offsets reversed on a little-endian target, unchanged on the card.
Bytes as_sent_here(Bytes card, std::initializer_list<size_t> words) {
    if (!kBigEndian) {
        for (const size_t at : words) std::swap(card[at], card[at + 3]), std::swap(card[at + 1], card[at + 2]);
    }
    return card;
}

Bytes bytes_of(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return Bytes(b, b + n);
}

// What the library handed to the messaging service and the relay.
struct Sent {
    Bytes bind_opts, recv_opts, payload, dest;
    std::vector<const zel_rr_slot *> slots;
    std::vector<Bytes> dests;
    Bytes relay_dest;
    int relay_priority = 0;
};
Sent sent;

// Replies of the multi-consumer exchange: one payload per awaited consumer.
std::vector<Bytes> replies;
size_t next_reply = 0;

constexpr int32_t kHandle = 3;

}  // namespace

// Recording stand-ins of the platform calls this test reaches.
extern "C" {

int32_t zel_bind(int32_t, int32_t, const zel_bind_opts *opts, const char *) {
    sent.bind_opts = bytes_of(opts, sizeof *opts);
    return kHandle;
}
int32_t zel_unbind(int32_t, int32_t) { return 0; }
int32_t zel_send(int32_t, const zel_addr *dest, uint32_t, const void *payload, uint32_t len, zel_rr_slot *slot,
                 uint32_t, uint32_t) {
    sent.dest = bytes_of(dest, sizeof *dest);
    sent.dests.push_back(sent.dest);
    sent.payload = bytes_of(payload, len);
    if (slot != nullptr) {
        sent.slots.push_back(slot);
        const uint32_t token = 0x100u + static_cast<uint32_t>(sent.slots.size());
        memcpy(slot->bytes + 1, &token, sizeof token);  // unaligned on purpose
    }
    return 0;
}
uint32_t zel_rr_token_get(const zel_rr_slot *slot) {
    uint32_t token;
    memcpy(&token, slot->bytes + 1, sizeof token);
    return token;
}
int32_t zel_recv(int32_t, zel_msg *msg, const zel_recv_opts *opts) {
    sent.recv_opts = bytes_of(opts, sizeof *opts);
    if (next_reply >= replies.size()) {
        errno = ETIME;
        return -1;
    }
    Bytes &reply = replies[next_reply++];
    memset(msg, 0, sizeof *msg);
    msg->payload = reply.data();
    msg->payload_len = static_cast<uint32_t>(reply.size());
    return 0;
}
void *zel_payload_get(const zel_msg *msg) { return msg->payload; }
uint32_t zel_opc_get(const zel_msg *msg) { return msg->opcode; }
int32_t zel_drop(int32_t, zel_msg *) { return 0; }
int32_t zel_opc_num_consumers_get(int32_t, uint32_t) { return 3; }
int32_t zel_opc_consumers_list(int32_t, uint32_t, uint32_t *saps, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) saps[i] = 0x0102u + i;
    return 0;
}
int32_t zel_errno_get(int32_t) { return 0; }

int syslog_send_lc_message(int, zel_addr *dest, int priority, const char *, ...) {
    sent.relay_dest = bytes_of(dest, sizeof *dest);
    sent.relay_priority = priority;
    return 0;
}
int card_is_net_boot_mode(int *) { return 5; }  // fails: no script is run

}  // extern "C"

namespace {

// Offsets and sizes of the exported and platform types, for a target with
// 4-byte pointers (the card) and one with 8-byte pointers (a 64-bit desk).
struct Field {
    const char *what;
    size_t actual, ilp32, lp64;
};

TEST(Layout, TypesHaveTheirFixedOffsetsAndSizes) {
    const Field fields[] = {
        {"sizeof zel_addr", sizeof(zel_addr), 8, 8},
        {"zel_addr.node", offsetof(zel_addr, node), 0, 0},
        {"zel_addr.sap", offsetof(zel_addr, sap), 4, 4},
        {"alignof zel_addr", alignof(zel_addr), 1, 1},
        {"sizeof zel_bind_opts", sizeof(zel_bind_opts), 24, 24},
        {"sizeof zel_recv_opts", sizeof(zel_recv_opts), 40, 40},
        {"sizeof zel_rr_slot", sizeof(zel_rr_slot), 25, 25},
        {"alignof zel_rr_slot", alignof(zel_rr_slot), 1, 1},
        {"sizeof sw_ver_t", sizeof(sw_ver_t), 28, 28},
        {"sw_ver_t.major", offsetof(sw_ver_t, major), 0, 0},
        {"sw_ver_t.minor", offsetof(sw_ver_t, minor), 4, 4},
        {"sw_ver_t.maint", offsetof(sw_ver_t, maint), 8, 8},
        {"sw_ver_t.has_letter", offsetof(sw_ver_t, has_letter), 12, 12},
        {"sw_ver_t.letter", offsetof(sw_ver_t, letter), 16, 16},
        {"sizeof sw_ver_t.letter", sizeof(sw_ver_t::letter), 2, 2},
        {"sw_ver_t.has_patch", offsetof(sw_ver_t, has_patch), 20, 20},
        {"sw_ver_t.patch", offsetof(sw_ver_t, patch), 24, 24},
        {"sizeof hitless_rev_entry_t", sizeof(hitless_rev_entry_t), 12, 24},
        {"hitless_rev_entry_t.sw_ver", offsetof(hitless_rev_entry_t, sw_ver), 4, 8},
        {"hitless_rev_entry_t.aux2", offsetof(hitless_rev_entry_t, aux2), 8, 16},
        {"sizeof syslog_fac_t", sizeof(syslog_fac_t), 12, 16},
        {"syslog_fac_t.code", offsetof(syslog_fac_t, code), 4, 8},
        {"syslog_fac_t.attr1", offsetof(syslog_fac_t, attr1), 8, 12},
        {"syslog_fac_t.attr2", offsetof(syslog_fac_t, attr2), 9, 13},
        {"sizeof syslog_msg_t", sizeof(syslog_msg_t), 20, 40},
        {"syslog_msg_t.fac", offsetof(syslog_msg_t, fac), 4, 8},
        {"syslog_msg_t.format", offsetof(syslog_msg_t, format), 8, 16},
        {"syslog_msg_t.category", offsetof(syslog_msg_t, category), 12, 24},
        {"syslog_msg_t.severity", offsetof(syslog_msg_t, severity), 16, 32},
        {"sizeof lc_enum_string_t", sizeof(lc_enum_string_t), 8, 16},
        {"lc_enum_string_t.value", offsetof(lc_enum_string_t, value), 4, 8},
        {"sizeof dev_err_type_entry_t", sizeof(dev_err_type_entry_t), 8, 16},
        {"dev_err_type_entry_t.str", offsetof(dev_err_type_entry_t, str), 4, 8},
        {"sizeof dev_err_enum_entry_t", sizeof(dev_err_enum_entry_t), 12, 24},
        {"dev_err_enum_entry_t.to_str", offsetof(dev_err_enum_entry_t, to_str), 4, 8},
        {"dev_err_enum_entry_t.aux", offsetof(dev_err_enum_entry_t, aux), 8, 16},
        {"sizeof error_str_null", sizeof(error_str_null), 5, 5},
    };
    for (const Field &f : fields) EXPECT_EQ(f.actual, sizeof(void *) == 4 ? f.ilp32 : f.lp64) << f.what;
    EXPECT_STREQ(error_str_null, "NULL");
}

class OnTheWire : public ::testing::Test {
protected:
    void SetUp() override {
        sent = Sent{};
        replies.clear();
        next_reply = 0;
    }
};

TEST_F(OnTheWire, BindOptionsAndTheProcessManagerAddress) {
    ASSERT_EQ(proc_mgr_zel_shutdown_pm(), 0);
    const Bytes bind_opts = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F};
    EXPECT_EQ(sent.bind_opts, as_sent_here(bind_opts, {0, 8, 12, 16, 20}));
    // Node 0xfe000000, SAP 924 (0x39C).
    EXPECT_EQ(sent.dest, as_sent_here({0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x9C}, {0, 4}));
}

// The 5-byte heartbeat payload: the switch, then the value in an unaligned
// word; all ones never goes out.
TEST_F(OnTheWire, HeartbeatPayload) {
    struct Case {
        int32_t (*send)(uint32_t);
        uint32_t value;
        Bytes card;
    };
    const Case cases[] = {
        {proc_mgr_zel_hb_on, 0xFFFFFFFFu, {0x01, 0xDE, 0xAD, 0xFA, 0xCE}},
        {proc_mgr_zel_hb_on, 0xFFFFFFFEu, {0x01, 0xFF, 0xFF, 0xFF, 0xFE}},
        {proc_mgr_zel_hb_off, 0x12345678u, {0x00, 0x12, 0x34, 0x56, 0x78}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.send(c.value), 0);
        EXPECT_EQ(sent.payload, as_sent_here(c.card, {1})) << std::hex << c.value;
    }
}

// The 68-byte application payload: the path field, zero-filled, then the
// command code.
TEST_F(OnTheWire, ApplicationPayload) {
    ASSERT_GE(proc_mgr_zel_stop_ent("/lc/ulon/bin/fwd", 16), 0);
    Bytes card(68, 0);
    memcpy(card.data(), "/lc/ulon/bin/fwd", 16);
    card[67] = 4;  // the code of stop_ent
    EXPECT_EQ(sent.payload, as_sent_here(card, {64}));
}

// Reply slots of 25 bytes at a 25-byte stride, the 40-byte receive options
// with the awaited token, the consumers' addresses, and the reply's status
// word read as the consumer sent it.
TEST_F(OnTheWire, MultiConsumerRecordsAndReplies) {
    replies = {as_sent_here({0x00, 0x00, 0x00, 0x00}, {0}), as_sent_here({0x00, 0x00, 0x01, 0x05, 0xEE}, {0})};
    uint32_t status = 0;
    const char request[] = "ping";
    EXPECT_EQ(zel_multi_sap_notify(kHandle, 77, request, sizeof request, 1, &status), 0x0103);
    EXPECT_EQ(status, 0x105u);

    ASSERT_EQ(sent.slots.size(), 3u);
    const auto *first = reinterpret_cast<const uint8_t *>(sent.slots[0]);
    for (size_t i = 1; i < sent.slots.size(); ++i)
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(sent.slots[i]) - first, static_cast<ptrdiff_t>(25 * i));
    for (size_t i = 0; i < sent.dests.size(); ++i) {
        const uint8_t sap_low = static_cast<uint8_t>(0x02 + i);
        EXPECT_EQ(sent.dests[i], as_sent_here({0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, sap_low}, {0, 4}));
    }
    EXPECT_EQ(sent.payload, bytes_of(request, sizeof request));

    // The latest receive awaited the second consumer's reply (token 0x102).
    Bytes recv_opts(40, 0);
    recv_opts[3] = 1;
    recv_opts[11] = 1;
    recv_opts[14] = 0x01;
    recv_opts[15] = 0x02;
    EXPECT_EQ(sent.recv_opts, as_sent_here(recv_opts, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36}));
}

// The download events go to node 0xfe000001, SAP 52, at priority 776 plus
// the severity.
TEST_F(OnTheWire, DownloadEventDestination) {
    EXPECT_EQ(image_dnld("127.0.0.1", "lc.img", "user", "secret"), 5);
    EXPECT_EQ(sent.relay_dest, as_sent_here({0xFE, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x34}, {0, 4}));
    EXPECT_EQ(sent.relay_priority, 778);
}

// The 12-byte keep-alive record in the process manager's pipe: child
// number, the caller's value, the process ID, one word each.
TEST(KeepAliveRecord, ThreeWordsInOneWrite) {
    if (!getenv("CARD_SANDBOX")) GTEST_SKIP() << "runs inside sim/sandbox/card-sandbox";
    const char *pipe_path = "/.procmgr_pipes/procmgr_child.7";
    ASSERT_TRUE(mkfifo(pipe_path, 0600) == 0 || errno == EEXIST);
    const int reader = open(pipe_path, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    ASSERT_EQ(proc_send_keep_alive(7, static_cast<int32_t>(0x0A0B0C0Du)), 0);
    uint8_t record[16];
    ASSERT_EQ(read(reader, record, sizeof record), 12);
    close(reader);

    const uint32_t pid = static_cast<uint32_t>(getpid());
    Bytes card = {0x00, 0x00, 0x00, 0x07, 0x0A, 0x0B, 0x0C, 0x0D,
                  static_cast<uint8_t>(pid >> 24), static_cast<uint8_t>(pid >> 16),
                  static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid)};
    EXPECT_EQ(bytes_of(record, 12), as_sent_here(card, {0, 4, 8}));
}

}  // namespace
