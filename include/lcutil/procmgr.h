/* lcutil: requests to the card's process manager and messaging helpers.
 *
 * Every request goes to the process manager at node 0xfe000000, SAP 924,
 * through a handle that the call binds and unbinds itself; no reply is
 * awaited. Application requests print their errors on standard output,
 * tagged "pm_zel_cmd_util" with a fixed line number. */
#ifndef LCUTIL_PROCMGR_H
#define LCUTIL_PROCMGR_H

#include <stdint.h>

#include "lcutil/defs.h"

LCUTIL_BEGIN_DECLS

typedef struct zel_msg zel_msg;

/* Shutdown, partial stop, partial start: the result of the send. */
LCUTIL_API int32_t proc_mgr_zel_shutdown_pm(void);
LCUTIL_API int32_t proc_mgr_zel_partial_stop(void);
LCUTIL_API int32_t proc_mgr_zel_partial_start(void);

/* Heartbeat monitoring on or off with the caller's value; 0xFFFFFFFF is
 * sent as 0xDEADFACE. The result of the send. */
LCUTIL_API int32_t proc_mgr_zel_hb_on(uint32_t value);
LCUTIL_API int32_t proc_mgr_zel_hb_off(uint32_t value);

/* Start or stop an application, load a configuration: the first len bytes
 * of path (len at most 63). -1 for a rejected request or a failed bind,
 * otherwise the result of the unbind. Unloading is not supported and always
 * gives -1. */
LCUTIL_API int32_t proc_mgr_zel_start_app(const char *path, uint32_t len);
LCUTIL_API int32_t proc_mgr_zel_stop_app(const char *path, uint32_t len);
LCUTIL_API int32_t proc_mgr_zel_load_conf(const char *path, uint32_t len);
LCUTIL_API int32_t proc_mgr_zel_start_ent(const char *path, uint32_t len);
LCUTIL_API int32_t proc_mgr_zel_stop_ent(const char *path, uint32_t len);
LCUTIL_API int32_t proc_mgr_zel_unload_conf(const char *path, uint32_t len);

/* Time-zone messages (opcode 3102).
 *
 * proc_mgr_process_message_init marks opcode 3102 on the handle (option bit
 * 0x10, the other low 16 bits kept); only the first call of the process does
 * anything, later calls with any handle return 0 at once; threads that make
 * the first call at once may each set the bit, with the same result. Always
 * 0.
 *
 * proc_mgr_process_message: a time-zone message sets "TZ" to its payload
 * text, is dropped, and gives 0; any other message gives -1 and stays the
 * caller's. The text is the payload up to its first zero byte, and never
 * more than the payload_len bytes the service received: a payload without
 * a terminator gives all of its bytes, an empty one the empty text. */
LCUTIL_API int32_t proc_mgr_process_message_init(int32_t handle);
LCUTIL_API int32_t proc_mgr_process_message(int32_t handle, zel_msg *msg);

/* Writes a 12-byte keep-alive record (child, value, process ID, in host
 * order) in one write into the process manager's pipe
 * "/.procmgr_pipes/procmgr_child.<child>", which must exist. The first call
 * opens the pipe and it stays open for the process, so later calls write to
 * it whatever child they name; after a failed write it is closed and the
 * next call opens the pipe of its own child. The process ID is read once.
 * The pipe is opened close-on-exec, as a descriptor above 2 even when a
 * standard descriptor is closed: programs started by this process do not
 * inherit it, and console output cannot reach it. 0, or -1 with a message
 * on standard output.
 *
 * The write blocks while the manager's pipe is full. Records go to the pipe
 * opened first even if the manager has since re-created it under its name.
 * A process made by fork keeps the parent's pipe and cached process ID, so
 * its records carry the parent's process ID. Threads may make their first
 * call at once: the pipe is opened for all of them once. A call that
 * overlaps another thread's failed write may still write to the descriptor
 * that the failure closed. */
LCUTIL_API int32_t proc_send_keep_alive(int32_t child, int32_t value);

/* Sends one request (opcode, payload, length) to every consumer of opcode
 * at node 0xfe000000, then awaits the replies one consumer at a time in list
 * order, until the first non-zero status word. retries is one budget for
 * the whole call (below 1 counts as 1), spent by each receive that times out.
 * *status on entry: 1 selects the ignore mode, in which the status words are
 * not read and every reply is awaited. Must not be null.
 *
 *   -1, *status unchanged   counting, allocating or listing failed
 *   0, *status unchanged    no consumer
 *   0, *status 0            every send failed, or every awaited reply came
 *   SAP, *status the word   that consumer's status word was not 0
 *   SAP, *status 62 (ETIME) the budget ran out awaiting that consumer
 *   -1, *status the code    a receive failed otherwise (zel_errno_get)
 *
 * A listed SAP 0 is no consumer: nothing is sent there and it is not awaited.
 * A consumer count whose array sizes do not fit in 32 bits is refused as a
 * failed allocation (-1, nothing listed). A reply shorter than the 4-byte
 * status word is not read: it counts as status 74 (EBADMSG), a failed
 * reply, except in the ignore mode.
 *
 * When every send is refused the result is 0 with *status 0, as if every
 * consumer had answered 0. The collection stops at the first non-zero
 * status word: the replies of the consumers after it are not received and
 * stay queued on the caller's handle. */
LCUTIL_API int32_t zel_multi_sap_notify(int32_t handle, uint32_t opcode, const void *payload,
                                        uint32_t length, int32_t retries, uint32_t *status);

LCUTIL_END_DECLS

#endif
