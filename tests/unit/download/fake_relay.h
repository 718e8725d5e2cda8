// A recording fake of the card's syslog relay: every event the code under
// test hands to syslog_send_lc_message, with its arguments as passed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/zel.h"

namespace fake_relay {

struct Event {
    int kind = 0;
    const zel_addr *dest_ptr = nullptr;
    zel_addr dest{};  // the record as it stood during the call
    int priority = 0;
    const char *format = nullptr;
    const char *facility_ptr = nullptr;
    std::string facility;
    int severity = 0;
    std::string text;
    std::string formatted;  // the format filled with the three values
};

extern std::vector<Event> events;

// Called with each event as it arrives, when set: lets a test look at the
// world at the moment of the emission.
extern std::function<void(const Event &)> on_event;

void reset();  // clears the events and the hook

}  // namespace fake_relay
