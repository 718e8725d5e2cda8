#include "exec/trace.h"

#include <stdarg.h>
#include <stdio.h>

namespace lcutil {
namespace {

// One buffer of the longer size for both kinds of line, limited to the
// kind's size: one copy of the code on the card.
void format_and_send(cmd_debug_fn_t debug, size_t size, const char *format, va_list args) {
    char line[TRACE_LONG_LINE_SIZE];
    vsnprintf(line, size, format, args);
    debug(line);
}

}  // namespace

void trace(cmd_debug_fn_t debug, const char *format, ...) {
    if (debug == nullptr) return;
    va_list args;
    va_start(args, format);
    format_and_send(debug, TRACE_LINE_SIZE, format, args);
    va_end(args);
}

void trace_long(cmd_debug_fn_t debug, const char *format, ...) {
    if (debug == nullptr) return;
    va_list args;
    va_start(args, format);
    format_and_send(debug, TRACE_LONG_LINE_SIZE, format, args);
    va_end(args);
}

}  // namespace lcutil
