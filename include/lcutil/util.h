/* lcutil: util family. */
#ifndef LCUTIL_UTIL_H
#define LCUTIL_UTIL_H

#include "lcutil/defs.h"

LCUTIL_BEGIN_DECLS

LCUTIL_END_DECLS

#endif
