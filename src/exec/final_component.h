// The final component of a path name: the text after its last slash, the
// whole name when it has none, the empty text when it ends in a slash.
#pragma once

#include <cstring>

namespace lcutil {

inline const char *final_component(const char *name) {
    const char *slash = strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

}  // namespace lcutil
