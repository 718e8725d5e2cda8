/* The desk stand-in of the messaging service: calls that only the desk has.
 *
 * The zel_* calls of src/platform/zel.h are what the card's programs (and the
 * library) use. A peer that plays a card service also needs to bind a fixed
 * address, to offer itself as a consumer of an opcode, to learn who sent a
 * message and to answer a request; those calls are declared here and exist
 * only in libzel.so of the desk. See sim/zel/README.md. */
#ifndef LCUTIL_SIM_ZEL_SIM_H
#define LCUTIL_SIM_ZEL_SIM_H

#include <stdint.h>

#include "platform/zel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binds a handle at a chosen address, for instance the process manager at
 * node 0xfe000000, SAP 924. Fails with EADDRINUSE while a live process holds
 * the address; an address left behind by a dead process is taken over. SAP 0
 * is never an address (EINVAL). */
int32_t zel_sim_bind_at(uint32_t node, uint32_t sap, const char *name);

/* The address a handle is bound at (for a handle bound with SAP -1, the
 * fresh SAP it received). 0, or -1 with EBADF. */
int32_t zel_sim_handle_addr(int32_t handle, zel_addr *out);

/* Lists the handle's address as a consumer of opcode, or takes it off the
 * list. A consumer leaves every list when it unbinds or its process dies. */
int32_t zel_sim_register_consumer(int32_t handle, uint32_t opcode);
int32_t zel_sim_unregister_consumer(int32_t handle, uint32_t opcode);

/* Receives like zel_recv, with the awaited token (0: any message) and the
 * longest wait given here instead of by the environment. */
int32_t zel_sim_recv_for(int32_t handle, zel_msg *msg, uint32_t token, int32_t wait_ms);

/* Answers a request received on handle: len bytes of payload go back to its
 * sender under the request's opcode and token, where the sender's zel_recv
 * for that token picks them up. EINVAL when the request awaits no reply. */
int32_t zel_sim_reply(int32_t handle, const zel_msg *request, const void *payload, uint32_t len);

/* The bind name of the handle that sent a received message ("" when the
 * sender had none); valid until the message is dropped. */
const char *zel_sim_sender_name(const zel_msg *msg);

/* 1 when a live handle is bound at the address, else 0. */
int32_t zel_sim_addr_alive(uint32_t node, uint32_t sap);

/* The directory that holds the consumer lists, and whose identity scopes
 * the sockets' names. */
const char *zel_sim_dir(void);

#ifdef __cplusplus
}
#endif

#endif
