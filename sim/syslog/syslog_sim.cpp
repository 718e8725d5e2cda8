// Stand-in syslog relay: formats each event and appends it as one line to
// the relay's log, with the kind, destination and priority it was given.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "platform/syslog_relay.h"

namespace {

const char *log_path() {
    const char *p = getenv("SYSLOG_SIM_LOG");
    return p && *p ? p : "/tmp/syslog-sim.log";
}

// Copies s into out as one line: a newline shows as \n, a backslash as \\.
size_t escape_into(const char *s, char *out, size_t size) {
    size_t n = 0;
    for (; *s && n + 2 < size; ++s) {
        if (*s == '\n' || *s == '\\') {
            out[n++] = '\\';
            out[n++] = *s == '\n' ? 'n' : '\\';
        } else {
            out[n++] = *s;
        }
    }
    out[n] = '\0';
    return n;
}

}  // namespace

extern "C" int syslog_send_lc_message(int kind, zel_addr *dest, int priority, const char *format, ...) {
    char event[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(event, sizeof event, format, ap);
    va_end(ap);

    char line[4200];
    int n = snprintf(line, sizeof line, "kind=%d dest=0x%08x/%u priority=%d event=", kind,
                     dest ? dest->node : 0u, dest ? dest->sap : 0u, priority);
    if (n < 0) return -1;
    size_t len = static_cast<size_t>(n);
    len += escape_into(event, line + len, sizeof line - len - 1);
    line[len++] = '\n';

    // One write per event, appended, so lines of several processes never mix.
    const int fd = open(log_path(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const ssize_t written = write(fd, line, len);
    close(fd);
    return written == static_cast<ssize_t>(len) ? 0 : -1;
}
