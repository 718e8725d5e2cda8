/* The card's messaging service, zel: the calls and records that the library
 * relies on. The service itself is closed; liblcutil.so only imports these
 * symbols, so the card's service, the desk stand-in (sim/zel) or a test's own
 * definitions stand behind them. */
#ifndef LCUTIL_PLATFORM_ZEL_H
#define LCUTIL_PLATFORM_ZEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A messaging address: 8 bytes, byte-aligned, both words in host order. */
typedef struct __attribute__((packed)) zel_addr {
    uint32_t node;
    uint32_t sap;
} zel_addr;

/* Bind options, 24 bytes. The library fills every field; their meaning is
 * the service's. */
typedef struct zel_bind_opts {
    uint32_t w0;
    uint16_t h4;
    uint16_t h6;
    uint32_t w8;
    uint32_t w12;
    uint32_t w16;
    uint32_t w20;
} zel_bind_opts;

/* Receive options, 40 bytes: ten words, the token of the awaited reply in
 * the fourth (offset 12). */
typedef struct zel_recv_opts {
    uint32_t w[10];
} zel_recv_opts;

/* Reply slot, 25 bytes, byte-aligned. The service fills it on a send that
 * expects a reply; callers keep arrays of them at a 25-byte stride and read
 * the token only through zel_rr_token_get. */
typedef struct __attribute__((packed)) zel_rr_slot {
    unsigned char bytes[25];
} zel_rr_slot;

/* A received message. The service fills it on zel_recv and releases it on
 * zel_drop. payload_len is the number of payload bytes the service received;
 * callers never read past it and read it only through zel_msg_payload_len.
 * The fields after it are the service's own. */
typedef struct zel_msg {
    uint32_t opcode;
    uint32_t payload_len;
    void *payload;
    zel_addr src;
    uint32_t token;
    uint32_t flags;
    void *priv;
} zel_msg;

/* The number of payload bytes of a received message: the one field of
 * zel_msg that the library reads itself. The card's service must keep the
 * received length there, as an unsigned 32-bit word right after the opcode
 * word, valid from zel_recv until zel_drop; a change of the record on the
 * card's side changes only this accessor. */
static inline uint32_t zel_msg_payload_len(const zel_msg *msg) {
    return msg->payload_len;
}

#ifdef __cplusplus
#define ZEL_STATIC_ASSERT static_assert
#else
#define ZEL_STATIC_ASSERT _Static_assert
#endif
ZEL_STATIC_ASSERT(sizeof(zel_addr) == 8, "zel_addr is 8 bytes");
ZEL_STATIC_ASSERT(sizeof(zel_bind_opts) == 24, "zel_bind_opts is 24 bytes");
ZEL_STATIC_ASSERT(sizeof(zel_recv_opts) == 40, "zel_recv_opts is 40 bytes");
ZEL_STATIC_ASSERT(sizeof(zel_rr_slot) == 25, "zel_rr_slot is 25 bytes");

/* Every call returns a negative value on failure and sets errno
 * (zel_recv: any value other than 0). */
int32_t zel_bind(int32_t kind, int32_t sap, const zel_bind_opts *opts, const char *name);
int32_t zel_unbind(int32_t handle, int32_t flags);
int32_t zel_send(int32_t handle, const zel_addr *dest, uint32_t opcode,
                 const void *payload, uint32_t len, zel_rr_slot *slot,
                 uint32_t flags, uint32_t reserved);
int32_t zel_recv(int32_t handle, zel_msg *msg, const zel_recv_opts *opts);
uint32_t zel_opc_get(const zel_msg *msg);
void *zel_payload_get(const zel_msg *msg);
int32_t zel_drop(int32_t handle, zel_msg *msg);
uint16_t zel_options_get(int32_t handle, uint32_t opcode);
int32_t zel_options_set(int32_t handle, uint32_t opcode, uint16_t options);
int32_t zel_opc_num_consumers_get(int32_t handle, uint32_t opcode);
int32_t zel_opc_consumers_list(int32_t handle, uint32_t opcode, uint32_t *saps, uint32_t count);
uint32_t zel_rr_token_get(const zel_rr_slot *slot);
int32_t zel_errno_get(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif
