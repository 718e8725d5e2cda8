/* The card's syslog relay: closed, imported by the library. It formats an
 * event from format and the values that follow and carries it to dest on
 * the messaging service. The download events always pass 1 as kind and
 * three values: the upper-cased facility name (char *), the severity (int)
 * and the event's text (const char *). The result is not read. */
#ifndef LCUTIL_PLATFORM_SYSLOG_RELAY_H
#define LCUTIL_PLATFORM_SYSLOG_RELAY_H

#include "platform/zel.h"

#ifdef __cplusplus
extern "C" {
#endif

int syslog_send_lc_message(int kind, zel_addr *dest, int priority, const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif
