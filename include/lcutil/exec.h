/* lcutil: exec family. */
#ifndef LCUTIL_EXEC_H
#define LCUTIL_EXEC_H

#include "lcutil/defs.h"

LCUTIL_BEGIN_DECLS

LCUTIL_END_DECLS

#endif
