// The multi-consumer request over a service that answers from the input:
// any number of consumers, failed sends, replies of any length and status,
// lost replies, hard failures and retry budgets. Whatever happens the
// collection ends, drops every reply it took, reads no reply past its end
// and reports one of the outcomes it promises.
#include <cerrno>

#include "fake_service.h"
#include "lcutil/procmgr.h"

using fake_service::state;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const int32_t retries = static_cast<int8_t>(in.byte()) % 6;
    const bool ignore_mode = in.byte() % 2 == 1;
    const uint32_t status_in = ignore_mode ? 1 : 0xA5A5A5A5u;
    const uint8_t payload[3] = {1, 2, 3};
    fake_service::reset(&in);

    uint32_t status = status_in;
    const int32_t rc = zel_multi_sap_notify(fake_service::kHandle, 77, payload, sizeof payload, retries, &status);

    FUZZ_CHECK(state.outstanding == 0);
    if (state.count_failed || state.list_failed) {
        FUZZ_CHECK(rc == -1 && status == status_in && state.sends == 0);
        return 0;
    }
    // Every consumer is asked once (a listed SAP 0 may be left out).
    for (const auto &c : state.consumers) FUZZ_CHECK(c.asked || c.sap == 0);
    if (state.count == 0) {
        FUZZ_CHECK(rc == 0 && status == status_in);
        return 0;
    }
    bool any_asked = false, any_sent = false, sap0_listed = false;
    for (const auto &c : state.consumers) {
        any_asked = any_asked || c.asked;
        any_sent = any_sent || c.sent;
        sap0_listed = sap0_listed || c.sap == 0;
    }
    if (!any_sent) {
        // Nothing to await; with only SAP 0 listed, the status is the
        // library's choice.
        FUZZ_CHECK(rc == 0 && state.receives == 0);
        if (any_asked) FUZZ_CHECK(status == 0);
        return 0;
    }
    if (rc == -1) {
        FUZZ_CHECK(state.hard_failures == 1 && status == static_cast<uint32_t>(fake_service::kServiceErrno));
    } else if (rc == 0) {
        // (SAP 0 as the consumer that failed would read as 0 too.)
        if (!sap0_listed) FUZZ_CHECK(status == 0);
    } else {
        bool listed = false;
        for (const auto &c : state.consumers) listed = listed || c.sap == static_cast<uint32_t>(rc);
        FUZZ_CHECK(listed);
        // The spent budget, or (unless the words are ignored) the non-zero
        // status word of the latest reply.
        if (ignore_mode) {
            FUZZ_CHECK(status == ETIME);
        } else {
            FUZZ_CHECK(status == ETIME ||
                       (status != 0 && (state.last_length < 4 || status == state.last_word)));
        }
    }
    return 0;
}
