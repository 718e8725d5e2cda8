/* lcutil: download family. */
#ifndef LCUTIL_DOWNLOAD_H
#define LCUTIL_DOWNLOAD_H

#include "lcutil/defs.h"

LCUTIL_BEGIN_DECLS

LCUTIL_END_DECLS

#endif
