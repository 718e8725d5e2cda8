/*
 * Takes the place of the relay's C entry point: each call is unpacked into an Event, shown to the
 * hook if one is set, then appended to a shared vector that stays until reset.
 */
#include "fake_relay.h"

#include <cstdarg>
#include <cstdio>

#include "platform/syslog_relay.h"

namespace fake_relay {

std::vector<Event> events;
std::function<void(const Event &)> on_event;

void reset() {
    events.clear();
    on_event = nullptr;
}

}  // namespace fake_relay

extern "C" int syslog_send_lc_message(int kind, zel_addr *dest, int priority, const char *format, ...) {
    fake_relay::Event e;
    e.kind = kind;
    e.dest_ptr = dest;
    e.dest = *dest;
    e.priority = priority;
    e.format = format;
    va_list ap;
    va_start(ap, format);
    // The reads must follow the callers' argument order and types: string, int, string.
    e.facility_ptr = va_arg(ap, const char *);
    e.severity = va_arg(ap, int);
    const char *text = va_arg(ap, const char *);
    va_end(ap);
    e.facility = e.facility_ptr;
    e.text = text;
    char line[2048];
    snprintf(line, sizeof line, format, e.facility_ptr, e.severity, text);
    e.formatted = line;
    // The hook runs before the append, so it does not yet find this event in the vector.
    if (fake_relay::on_event) fake_relay::on_event(e);
    fake_relay::events.push_back(e);
    return 0;
}
