// Trace lines of the command-execution family: formatted on the stack with
// a fixed size limit (a longer line loses its end, newline included) and
// handed to the caller's callback, if any.
#pragma once

#include <stddef.h>

#include "lcutil/exec.h"

namespace lcutil {

enum : size_t {
    TRACE_LINE_SIZE = 256,
    TRACE_LONG_LINE_SIZE = 512,  // the "ORIGINAL CMD" line only
};

void trace(cmd_debug_fn_t debug, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The one longer line: "  ORIGINAL CMD: <cmd>".
void trace_command_line(cmd_debug_fn_t debug, const char *cmd);

// A path or text as traced: a null pointer shows as "(null)".
inline const char *shown(const char *text) { return text != nullptr ? text : "(null)"; }

}  // namespace lcutil
