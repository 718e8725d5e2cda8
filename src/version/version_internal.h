// Version parsing and ordering under the library's own hidden names, which
// the hitless lookup calls, so that a program defining the exported names
// itself does not change the lookup.
#pragma once

#include "lcutil/version.h"

namespace lcutil {

int parse_version(const char *text, sw_ver_t *ver);
int compare_versions(const sw_ver_t *a, const sw_ver_t *b);

}  // namespace lcutil
