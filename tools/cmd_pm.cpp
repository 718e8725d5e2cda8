// pm ..., keepalive, notify: requests to the process manager and the
// messaging helpers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "lcutil/lcutil.h"
// The card's messaging service: notify binds the handle that the library's
// request goes out and comes back on.
#include "platform/zel.h"

namespace cli {

namespace {

// The library returns the send's result and makes no promise about errno
// (the unbind after the failed send may change it), so none is shown.
int simple_result(Invocation &inv, int32_t result) {
    // The send's result may be positive, so only a negative value counts as a failure. A test
    // against 0 would report requests that went out as failed.
    if (result >= 0) return kOk;
    return inv.fail("the request was not sent: the messaging service refused the bind or the send, "
                    "for instance with no process manager at node 0xfe000000, SAP 924 (result=%d)",
                    result);
}

// The pattern of the commands here: parse handles the options, operands checks the count (0, 0
// means none), and the || chain stops at the first refusal. The status then comes from inv, and
// the library has not been called yet.
int run_shutdown(Invocation &inv) {
    if (!inv.parse({}) || !inv.operands(0, 0)) return inv.exit_status();
    return simple_result(inv, proc_mgr_zel_shutdown_pm());
}

// Differs from run_shutdown only in the request. simple_result prints nothing on success, so a
// script has the exit status alone to go by.
int run_partial_stop(Invocation &inv) {
    if (!inv.parse({}) || !inv.operands(0, 0)) return inv.exit_status();
    return simple_result(inv, proc_mgr_zel_partial_stop());
}

int run_partial_start(Invocation &inv) {
    if (!inv.parse({}) || !inv.operands(0, 0)) return inv.exit_status();
    return simple_result(inv, proc_mgr_zel_partial_start());
}

// Shared body of hb-on and hb-off, which differ only in the library function passed as request.
// Both take exactly one operand and hand it on unchanged.
int run_heartbeat(Invocation &inv, int32_t (*request)(uint32_t)) {
    // Left unset on purpose: it is read only after inv.u32 has succeeded, because the || chain
    // returns first in the other cases.
    uint32_t value;
    if (!inv.parse({}) || !inv.operands(1, 1) || !inv.u32(inv.op(0), "VALUE", &value)) return inv.exit_status();
    return simple_result(inv, request(value));
}

int run_hb_on(Invocation &inv) { return run_heartbeat(inv, proc_mgr_zel_hb_on); }
int run_hb_off(Invocation &inv) { return run_heartbeat(inv, proc_mgr_zel_hb_off); }

// The application requests: the library checks the path and its length and
// prints its own message when it refuses them.
int run_app_request(Invocation &inv, int32_t (*request)(const char *, uint32_t)) {
    // Stays null when --len is not given, which is how the default length is told apart from one
    // that was typed, including a typed 0.
    const char *len_text = nullptr;
    if (!inv.parse({{"len", &len_text}}) || !inv.operands(1, 1)) return inv.exit_status();
    const char *path = inv.op(0);
    // The length does not count the terminator: /bin/x gives 6. With --len 4 the conversion below
    // overwrites it, and the library is told of /bin only. The default must therefore be set
    // before --len is read.
    uint32_t len = static_cast<uint32_t>(strlen(path));
    if (len_text && !inv.u32(len_text, "--len", &len)) return inv.exit_status();
    const int32_t result = request(path, len);
    // Same rule as in simple_result, but with a message of its own: here a negative result can
    // also mean that the library refused the path or its length, not just that the send failed.
    if (result >= 0) return kOk;
    return inv.fail("the request was refused or not sent (result=%d)", result);
}

int run_start_app(Invocation &inv) { return run_app_request(inv, proc_mgr_zel_start_app); }
int run_stop_app(Invocation &inv) { return run_app_request(inv, proc_mgr_zel_stop_app); }
int run_start_ent(Invocation &inv) { return run_app_request(inv, proc_mgr_zel_start_ent); }
int run_stop_ent(Invocation &inv) { return run_app_request(inv, proc_mgr_zel_stop_ent); }
int run_load_conf(Invocation &inv) { return run_app_request(inv, proc_mgr_zel_load_conf); }
int run_unload_conf(Invocation &inv) { return run_app_request(inv, proc_mgr_zel_unload_conf); }

int run_keepalive(Invocation &inv) {
    int32_t child;
    // Wider than the record's word because the accepted range runs from INT32_MIN to UINT32_MAX,
    // which no 32-bit type covers. The casts below then fold it: 4294967294 becomes 0xfffffffe and
    // is passed as -2.
    long long value;
    if (!inv.parse({}) || !inv.operands(2, 2) || !inv.i32(inv.op(0), "CHILD", &child) ||
        !inv.ranged(inv.op(1), "VALUE", INT32_MIN, UINT32_MAX, &value)) {
        return inv.exit_status();
    }
    // The value is a 32-bit word: 4294967295 and -1 are the same record.
    const int32_t result = proc_send_keep_alive(child, static_cast<int32_t>(static_cast<uint32_t>(value)));
    // Success is exactly 0 here, unlike the send requests above, where a positive result is good
    // as well.
    if (result == 0) return kOk;
    return inv.fail("the keep-alive record was not written (result=%d)", result);
}

// The request payload, written as hexadecimal digit pairs in byte order.
bool payload_bytes(Invocation &inv, const char *hex, std::vector<unsigned char> *out) {
    // Counted in bytes, not digits: a text of up to 8192 digits is accepted.
    constexpr size_t kMaxPayload = 4096;
    const size_t n = strlen(hex);
    // Gives the value of one digit in either case, so 'b' and 'B' are both 11. The -1 for other
    // characters lies outside 0 to 15 and cannot be mistaken for a digit.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Must come before the loop: an even length is what lets it read hex[i + 1] without taking the
    // terminator for a digit. An empty text passes with n = 0 and leaves the payload empty.
    if (n % 2 != 0 || n / 2 > kMaxPayload) {
        inv.usage("--payload: '%s' is not an even number of hexadecimal digits (at most %zu bytes)", hex,
                  kMaxPayload);
        return false;
    }
    for (size_t i = 0; i < n; i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        // Both halves are tested before they are joined, since a -1 would otherwise be shifted or
        // merged into a byte. Pairs before the bad one are already in out, so a caller must not
        // use out after false; run_notify returns at once.
        if (hi < 0 || lo < 0) {
            inv.usage("--payload: '%c%c' is not a hexadecimal byte", hex[i], hex[i + 1]);
            return false;
        }
        // The first digit of a pair is the high half: for 0a0b the first pass joins 0 and 10 to
        // 0x0a, the second 0 and 11 to 0x0b.
        out->push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

int run_notify(Invocation &inv) {
    const char *payload_text = nullptr;
    const char *retries_text = nullptr;
    bool ignore_status = false;
    uint32_t opcode;
    // The default budget, overwritten only when --retries was given and is in range.
    long long retries = 3;
    std::vector<unsigned char> payload;
    // The options come first because the conversions in the later terms use the texts that parse
    // stored. Each optional text is converted only when its pointer is set. ignore-status takes no
    // value: its text pointer is null and a bool is given instead.
    if (!inv.parse({{"payload", &payload_text}, {"retries", &retries_text}, {"ignore-status", nullptr, &ignore_status}}) ||
        !inv.operands(1, 1) || !inv.u32(inv.op(0), "OPCODE", &opcode) ||
        (retries_text && !inv.ranged(retries_text, "--retries", 0, INT32_MAX, &retries)) ||
        (payload_text && !payload_bytes(inv, payload_text, &payload))) {
        return inv.exit_status();
    }
    // The same bind options as the library's own requests.
    const zel_bind_opts opts = {1, 0, 0, 1024, 0, 0, 15};
    // Bound only after every argument has been accepted, so the usage errors above have no handle
    // to release.
    const int32_t handle = zel_bind(2, -1, &opts, "lcutil notify");
    // Here errno is read straight after the failed call, with nothing between that could change
    // it, so the reason can be shown.
    if (handle < 0) return inv.fail("cannot bind a messaging handle: %s", strerror(errno));

    // 1 selects the ignore mode; any other entry value is a marker that
    // tells whether the library wrote the status.
    const uint32_t entry = ignore_status ? 1u : 0xFFFFFFFFu;
    // Goes both ways: the library reads the mode from it and may write the answer's status into
    // it. That is why entry is kept separately for the comparison below.
    uint32_t status = entry;
    // An empty payload goes out as a null pointer with size 0, as data() of an empty vector
    // promises no particular pointer. The cast of retries loses nothing, because the range check
    // stopped at INT32_MAX.
    const int32_t result = zel_multi_sap_notify(handle, opcode, payload.empty() ? nullptr : payload.data(),
                                                static_cast<uint32_t>(payload.size()), static_cast<int32_t>(retries), &status);
    // Placed before the first return that follows the bind, so that success and every failure
    // below release the handle alike.
    zel_unbind(handle, 0);

    // Without --ignore-status the entry value is 0xFFFFFFFF: a status of 0 afterwards was written
    // by the library and is printed as status=0, while an untouched value is printed as unchanged.
    const bool written = status != entry;
    if (written) printf("result=%d status=%u\n", result, status);
    else printf("result=%d status=unchanged\n", result);
    // The result line is already on standard output by now, so a script can read it in the failing
    // cases too. What follows only chooses the exit status and the message.
    if (result == 0) return kOk;
    // Has to precede the general positive case, which would report 62 as an answer although the
    // consumer gave none. In both cases the result itself is the SAP number.
    if (result > 0 && status == 62) {
        return inv.fail("the consumer at SAP %d did not answer before the retries ran out (result=%d status=62)",
                        result, result);
    }
    if (result > 0) return inv.fail("the consumer at SAP %d answered status %u (result=%d)", result, status, result);
    // Only negative results get this far. An unwritten status means that the lookup failed before
    // a reply was awaited; a written one holds the service's error code, reported below.
    if (!written) return inv.fail("the consumers of opcode %u could not be looked up (result=-1)", opcode);
    return inv.fail("receiving a reply failed, service error %u (result=-1)", status);
}

}  // namespace

// main walks this table until an entry with a null name, so the last row must stay last. It joins
// the group and name for the lookup; a null group makes a top-level command such as keepalive. The
// args text may be empty but not null, because the overview reads its first character.
const Command pm_commands[] = {
    {"pm", "shutdown", "", "ask the process manager to shut down",
     "Calls proc_mgr_zel_shutdown_pm (opcode 405 to node 0xfe000000, SAP 924).\n"
     "Prints nothing on success.\n\n", run_shutdown},
    {"pm", "partial-stop", "", "ask the process manager for a partial stop",
     "Calls proc_mgr_zel_partial_stop (opcode 410). Prints nothing on success.\n\n", run_partial_stop},
    {"pm", "partial-start", "", "ask the process manager for a partial start",
     "Calls proc_mgr_zel_partial_start (opcode 411). Prints nothing on success.\n\n", run_partial_start},
    {"pm", "hb-on", "VALUE", "switch heartbeat monitoring on",
     "Calls proc_mgr_zel_hb_on with the unsigned 32-bit VALUE (opcode 419);\n"
     "4294967295 (0xffffffff) reaches the process manager as 0xdeadface.\n\n", run_hb_on},
    {"pm", "hb-off", "VALUE", "switch heartbeat monitoring off",
     "Calls proc_mgr_zel_hb_off with the unsigned 32-bit VALUE (opcode 419).\n\n", run_hb_off},
    {"pm", "start-app", "[--len N] PATH", "start the application at PATH",
     "Calls proc_mgr_zel_start_app (opcode 438, code 0) with PATH and its length,\n"
     "or only its first N bytes with --len N. The library refuses a length above 63\n"
     "and says so on standard output.\n\n", run_start_app},
    {"pm", "stop-app", "[--len N] PATH", "stop the application at PATH",
     "Calls proc_mgr_zel_stop_app (opcode 439, code 1); PATH and --len as for\n"
     "start-app.\n\n", run_stop_app},
    {"pm", "start-ent", "[--len N] PATH", "start the application at PATH (_ent variant)",
     "Calls proc_mgr_zel_start_ent (opcode 438, code 3); PATH and --len as for\n"
     "start-app.\n\n", run_start_ent},
    {"pm", "stop-ent", "[--len N] PATH", "stop the application at PATH (_ent variant)",
     "Calls proc_mgr_zel_stop_ent (opcode 439, code 4); PATH and --len as for\n"
     "start-app.\n\n", run_stop_ent},
    {"pm", "load-conf", "[--len N] PATH", "load the configuration at PATH",
     "Calls proc_mgr_zel_load_conf (opcode 440, code 2); PATH and --len as for\n"
     "start-app.\n\n", run_load_conf},
    {"pm", "unload-conf", "[--len N] PATH", "unload a configuration (not supported)",
     "Calls proc_mgr_zel_unload_conf, which the process manager does not support:\n"
     "the library prints its unsupported-command message and this exits 1.\n\n", run_unload_conf},
    {nullptr, "keepalive", "CHILD VALUE", "send a keep-alive record to the manager",
     "Calls proc_send_keep_alive: writes the 12-byte record (CHILD, VALUE, process\n"
     "ID) into \"/.procmgr_pipes/procmgr_child.CHILD\", which must already exist.\n"
     "CHILD is a signed 32-bit number, VALUE a 32-bit word (-2147483648 to\n"
     "4294967295). Prints nothing on success.\n\n", run_keepalive},
    {nullptr, "notify", "[OPTIONS] OPCODE",
     "ask every consumer of OPCODE, collect replies",
     "Binds a messaging handle and calls zel_multi_sap_notify: the request goes to\n"
     "every consumer of OPCODE; replies are awaited in list order until one carries\n"
     "a non-zero status word.\n"
     "  --payload HEX    the request's bytes, as hexadecimal pairs in order (0a0b)\n"
     "  --retries N      the receive budget of the whole call (default 3; 0 counts\n"
     "                   as 1)\n"
     "  --ignore-status  take every reply without reading its status word\n\n"
     "Prints one line: result=R status=S (S is 'unchanged' when the library did not\n"
     "write it: no consumer, or the lookup failed).\n"
     "  result=0 status=0          every consumer answered 0 (or every send failed)\n"
     "  result=0 status=unchanged  the opcode has no consumer\n"
     "  result=SAP status=S        the consumer at SAP answered S; S 62: it did not\n"
     "                             answer before the retries ran out\n"
     "  result=-1                  the lookup failed (status unchanged) or a receive\n"
     "                             failed (status: the service's error code)\n\n"
     "Exit status: 0 for result 0, 1 otherwise, 2 for a usage error.\n", run_notify},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace cli
