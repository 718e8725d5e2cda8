// Requests to the card's process manager: one one-way message each, sent
// through a handle that the request binds for itself and unbinds before it
// returns.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lcutil/procmgr.h"
#include "platform/zel.h"

namespace {

constexpr zel_addr kProcMgrAddr = {0xfe000000u, 924u};
constexpr char kTag[] = "pm_zel_cmd_util";
constexpr char kCommandBindName[] = "ProcMgr Command";

constexpr uint32_t kOpShutdown = 405;
constexpr uint32_t kOpPartialStop = 410;
constexpr uint32_t kOpPartialStart = 411;
constexpr uint32_t kOpHeartbeat = 419;
constexpr uint32_t kOpStartApp = 438;
constexpr uint32_t kOpStopApp = 439;
constexpr uint32_t kOpLoadConf = 440;

// The manager treats an all-ones heartbeat value as its own marker, so that
// value never goes on the wire.
constexpr uint32_t kHeartbeatAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kHeartbeatReplacement = 0xDEADFACEu;

constexpr uint32_t kPathFieldSize = 64;
constexpr uint32_t kMaxPathLen = kPathFieldSize - 1;

enum AppCode : uint32_t {
    kCodeStartApp = 0,
    kCodeStopApp = 1,
    kCodeLoadConf = 2,
    kCodeStartEnt = 3,
    kCodeStopEnt = 4,
    kCodeUnloadConf = 5,
};

struct __attribute__((packed)) HeartbeatPayload {
    uint8_t on;
    uint32_t value;
};
static_assert(sizeof(HeartbeatPayload) == 5);

struct AppPayload {
    char path[kPathFieldSize];
    uint32_t code;
};
static_assert(sizeof(AppPayload) == 68);

// Every request binds a handle of the service's kind 2 at a SAP that the
// service picks, with the same options; their words mean what the service
// says they mean, named here by their offsets.
constexpr int32_t kRequestHandleKind = 2;
constexpr int32_t kAnySap = -1;
constexpr zel_bind_opts kRequestBindOpts = {.w0 = 1, .h4 = 0, .h6 = 0, .w8 = 1024, .w12 = 0, .w16 = 0, .w20 = 15};

// The line number in each message of an application request. The card's
// log readers match these messages whole, numbers included, so each keeps
// the number it has always had.
enum MessageLine : int {
    kLineNullPath = 471,
    kLineLongPath = 477,
    kLineUnsupported = 503,
    kLineBindFailed = 507,
    kLineSendFailed = 518,
    kLineUnbindFailed = 523,
};

int32_t bind_request_handle(const char *name) {
    return zel_bind(kRequestHandleKind, kAnySap, &kRequestBindOpts, name);
}

// Shutdown, partial stop/start and heartbeat: a failed bind is not tested
// here, it shows as a failed send on the returned handle. One copy for the
// five requests, not one inlined into each.
__attribute__((noinline)) int32_t send_command(uint32_t opcode, const void *payload, uint32_t len) {
    const int32_t handle = bind_request_handle(kCommandBindName);
    const int32_t sent = zel_send(handle, &kProcMgrAddr, opcode, payload, len, nullptr, 0, 0);
    zel_unbind(handle, 0);
    return sent;
}

// Out of line too: one copy for the two heartbeat requests.
__attribute__((noinline)) int32_t send_heartbeat(uint8_t on, uint32_t value) {
    HeartbeatPayload payload;
    payload.on = on;
    payload.value = value == kHeartbeatAllOnes ? kHeartbeatReplacement : value;
    return send_command(kOpHeartbeat, &payload, sizeof payload);
}

struct AppRequest {
    const char *bind_name;
    uint32_t opcode;
};

bool app_request_for(uint32_t code, AppRequest *out) {
    switch (code) {
    case kCodeStartApp:
    case kCodeStartEnt:
        *out = {"ProcMgr StartApp", kOpStartApp};
        return true;
    case kCodeStopApp:
    case kCodeStopEnt:
        *out = {"ProcMgr StopApp", kOpStopApp};
        return true;
    case kCodeLoadConf:
        *out = {"ProcMgr LoadConf", kOpLoadConf};
        return true;
    default:
        return false;
    }
}

int32_t pm_zel_cmd_util(uint32_t code, const char *path, uint32_t len) {
    if (path == nullptr) {
        printf("%s:%d:ERROR *** application pathname pointer = NULL\n", kTag, kLineNullPath);
        return -1;
    }
    if (len > kMaxPathLen) {
        printf("%s:%d:ERROR *** application pathname expected length <= %d, actual length = %d\n",
               kTag, kLineLongPath, static_cast<int>(kMaxPathLen), static_cast<int>(len));
        return -1;
    }

    AppPayload payload;
    memset(&payload, 0, sizeof payload);
    memcpy(payload.path, path, strnlen(path, len));  // up to the terminator; len < 64 keeps a final zero
    payload.code = code;

    AppRequest request;
    if (!app_request_for(code, &request)) {
        printf("%s:%d:ERROR *** unsupported command\n", kTag, kLineUnsupported);
        return -1;
    }

    const int32_t handle = bind_request_handle(request.bind_name);
    if (handle < 0) {
        printf("%s:%d:ERROR *** zel_bind() unsuccessful, errno=%d\n", kTag, kLineBindFailed, errno);
        return -1;
    }
    if (zel_send(handle, &kProcMgrAddr, request.opcode, &payload, sizeof payload, nullptr, 0, 0) < 0) {
        printf("%s:%d:ERROR *** zel_send() unsuccessful, errno=%d\n", kTag, kLineSendFailed, errno);
    }
    // The unbind's result is the request's result: a failed send alone is
    // reported above and does not change it.
    const int32_t unbound = zel_unbind(handle, 0);
    if (unbound < 0) {
        printf("%s:%d:ERROR *** zel_unbind() unsuccessful, errno=%d\n", kTag, kLineUnbindFailed, errno);
    }
    return unbound;
}

}  // namespace

extern "C" {

int32_t proc_mgr_zel_shutdown_pm(void) { return send_command(kOpShutdown, nullptr, 0); }
int32_t proc_mgr_zel_partial_stop(void) { return send_command(kOpPartialStop, nullptr, 0); }
int32_t proc_mgr_zel_partial_start(void) { return send_command(kOpPartialStart, nullptr, 0); }

int32_t proc_mgr_zel_hb_on(uint32_t value) { return send_heartbeat(1, value); }
int32_t proc_mgr_zel_hb_off(uint32_t value) { return send_heartbeat(0, value); }

int32_t proc_mgr_zel_start_app(const char *path, uint32_t len) { return pm_zel_cmd_util(kCodeStartApp, path, len); }
int32_t proc_mgr_zel_stop_app(const char *path, uint32_t len) { return pm_zel_cmd_util(kCodeStopApp, path, len); }
int32_t proc_mgr_zel_load_conf(const char *path, uint32_t len) { return pm_zel_cmd_util(kCodeLoadConf, path, len); }
int32_t proc_mgr_zel_start_ent(const char *path, uint32_t len) { return pm_zel_cmd_util(kCodeStartEnt, path, len); }
int32_t proc_mgr_zel_stop_ent(const char *path, uint32_t len) { return pm_zel_cmd_util(kCodeStopEnt, path, len); }
int32_t proc_mgr_zel_unload_conf(const char *path, uint32_t len) { return pm_zel_cmd_util(kCodeUnloadConf, path, len); }

}  // extern "C"
