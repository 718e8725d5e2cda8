// Emission of one download event through the card's syslog relay.
#include <ctype.h>
#include <string.h>

#include "download/download_internal.h"
#include "platform/syslog_relay.h"

namespace lcutil::download {

namespace {

// Shared by every emission of the process; the relay gets a pointer into it.
char g_upper_buffer[kUpperBufferSize];

}  // namespace

constinit const zel_addr syslog_lc_dest = {0xfe000001u, 0x34u};

char *str_to_upper(const char *s) {
    size_t len = strlen(s);
    if (len > kUpperBufferSize - 1) len = kUpperBufferSize - 1;  // never past the buffer
    for (size_t i = 0; i < len; ++i)
        g_upper_buffer[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
    g_upper_buffer[len] = '\0';
    return g_upper_buffer;
}

void syslog_msg_emit(const syslog_msg_t *msg, const char *text) {
    // A fresh copy per event: the relay may do what it likes with the record.
    zel_addr dest = syslog_lc_dest;
    char *facility = str_to_upper(msg->fac->name);
    const int priority = msg->severity | msg->fac->code;
    syslog_send_lc_message(1, &dest, priority, msg->format, facility, static_cast<int>(msg->severity),
                           text);
}

}  // namespace lcutil::download
