/*
 * Writes one prefixed warning line to standard error, the text passed through tv::logName.
 */
#include "warning.h"

#include <cstdio>

#include "tv/log_name.h"

namespace softtoken {

void warn(const std::string& text) {
    std::fprintf(stderr, "softtoken: %s\n", tv::logName(text).c_str());
}

}  // namespace softtoken
