/*
 * Turns trace text into one bounded line per callback call, skipping formatting without a
 * callback.
 */
#include "exec/trace.h"

#include <stdarg.h>
#include <stdio.h>

namespace lcutil {

void trace(cmd_debug_fn_t debug, const char *format, ...) {
    if (debug == nullptr) return;
    char line[TRACE_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The line dies with this call, so a callback must copy what it keeps.
    debug(line);
}

void trace_command_line(cmd_debug_fn_t debug, const char *cmd) {
    if (debug == nullptr) return;
    char line[TRACE_LONG_LINE_SIZE];
    // Commands up to 494 characters keep their newline: 16 + 494 + 1 + terminator = 512.
    snprintf(line, sizeof line, "  ORIGINAL CMD: %s\n", shown(cmd));
    debug(line);
}

}  // namespace lcutil
