// Time-zone messages of any opcode and payload (in a heap block of exactly
// the payload's size, with or without a terminator): a time-zone message
// sets "TZ" to its text and is dropped, any other message is left alone.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_service.h"
#include "lcutil/procmgr.h"

using fake_service::state;

namespace {
constexpr uint32_t kTimeZoneOpcode = 3102;
bool initialised = false;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    fake_service::reset(&in);
    state.options_read = static_cast<uint16_t>(in.byte() << 8 | in.byte());

    // The set-up acts once per process, whatever the handle.
    proc_mgr_process_message_init(fake_service::kHandle);
    if (!initialised) {
        FUZZ_CHECK(state.options_gets == 1 && state.options_sets == 1);
        FUZZ_CHECK(state.options_written == ((state.options_read | 0x10) & 0xffff));
        initialised = true;
    } else {
        FUZZ_CHECK(state.options_gets == 0 && state.options_sets == 0);
    }

    const uint32_t opcode = in.byte() % 2 == 0 ? kTimeZoneOpcode : in.word();
    const std::string text = in.rest();
    void *payload = malloc(text.size());
    memcpy(payload, text.data(), text.size());
    zel_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.opcode = opcode;
    msg.payload = payload;
    msg.payload_len = static_cast<uint32_t>(text.size());

    setenv("TZ", "before", 1);
    state.outstanding = 1;  // the message is the caller's until dropped
    const int32_t rc = proc_mgr_process_message(fake_service::kHandle, &msg);
    const char *tz = getenv("TZ");

    if (opcode == kTimeZoneOpcode) {
        FUZZ_CHECK(rc == 0 && state.drops == 1);
        FUZZ_CHECK(tz != nullptr);
        const size_t end = text.find('\0');
        if (end != std::string::npos) {
            FUZZ_CHECK(text.compare(0, end, tz) == 0 && strlen(tz) == end);
        } else {
            // No terminator: at most the payload's bytes reach "TZ".
            FUZZ_CHECK(strlen(tz) <= text.size() && text.compare(0, strlen(tz), tz) == 0);
        }
    } else {
        FUZZ_CHECK(rc == -1 && state.drops == 0);
        FUZZ_CHECK(tz != nullptr && strcmp(tz, "before") == 0);
    }
    free(payload);
    return 0;
}
