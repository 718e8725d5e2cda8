/* lcutil: the shared utility library of the line card. One header per
 * family; this one includes them all. */
#ifndef LCUTIL_LCUTIL_H
#define LCUTIL_LCUTIL_H

#include "lcutil/procmgr.h"
#include "lcutil/exec.h"
#include "lcutil/download.h"
#include "lcutil/version.h"
#include "lcutil/util.h"

#endif
