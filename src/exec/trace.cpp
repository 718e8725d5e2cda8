#include "exec/trace.h"

#include <stdarg.h>
#include <stdio.h>

namespace lcutil {
namespace {

template <size_t Size>
void format_and_send(cmd_debug_fn_t debug, const char *format, va_list args) {
    char line[Size];
    vsnprintf(line, sizeof line, format, args);
    debug(line);
}

}  // namespace

void trace(cmd_debug_fn_t debug, const char *format, ...) {
    if (debug == nullptr) return;
    va_list args;
    va_start(args, format);
    format_and_send<TRACE_LINE_SIZE>(debug, format, args);
    va_end(args);
}

void trace_long(cmd_debug_fn_t debug, const char *format, ...) {
    if (debug == nullptr) return;
    va_list args;
    va_start(args, format);
    format_and_send<TRACE_LONG_LINE_SIZE>(debug, format, args);
    va_end(args);
}

}  // namespace lcutil
