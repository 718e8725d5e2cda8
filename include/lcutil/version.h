/* lcutil: version family. */
#ifndef LCUTIL_VERSION_H
#define LCUTIL_VERSION_H

#include "lcutil/defs.h"

LCUTIL_BEGIN_DECLS

LCUTIL_END_DECLS

#endif
