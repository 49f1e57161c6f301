// Raising RLIMIT_NOFILE's soft limit.
#include "descriptor-limit.h"

#include <sys/resource.h>

#include "logger.h"

std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // When the limit cannot even be read, nothing is raised and 1024 is assumed.
        return 1024;
    }
    // When the soft limit already equals the hard one, no call is made.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            TVLOG(warning) << "Could not raise the limit of open descriptors above "
                           << limit.rlim_cur;
        }
    }
    // An unlimited soft limit is reported as the largest size_t, so a cap sized from it is
    // unbounded.
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1)
                                           : static_cast<std::size_t>(limit.rlim_cur);
}
