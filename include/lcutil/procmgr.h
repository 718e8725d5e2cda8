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

/* Time-zone messages (opcode 3102). Call the init once per process with a
 * bound handle; then offer each received message to
 * proc_mgr_process_message: 0 when it was a time-zone message, which has
 * been applied to "TZ" and dropped; -1 for any other message, which stays
 * the caller's. */
LCUTIL_API int32_t proc_mgr_process_message_init(int32_t handle);
LCUTIL_API int32_t proc_mgr_process_message(int32_t handle, zel_msg *msg);

/* Writes a 12-byte keep-alive record (child, value, process ID) into the
 * process manager's pipe "/.procmgr_pipes/procmgr_child.<child>". The pipe
 * opened by the first call stays open for the process. 0 or -1. */
LCUTIL_API int32_t proc_send_keep_alive(int32_t child, int32_t value);

/* Sends one request to every consumer of opcode and collects the replies in
 * list order until the first non-zero status word. *status on entry: 1
 * ignores the status words. See the header notes of the implementation for
 * the result table. */
LCUTIL_API int32_t zel_multi_sap_notify(int32_t handle, uint32_t opcode, const void *payload,
                                        uint32_t length, int32_t retries, uint32_t *status);

LCUTIL_END_DECLS

#endif
