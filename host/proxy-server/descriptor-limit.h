// The process's limit of open descriptors. Each proxied browser connection takes two (browser and
// site), and the usual soft limit of 1,024 is far below the hard one, so the proxy raises it when
// it starts listening and sizes its connection cap from it.
#pragma once

#include <cstddef>

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit in force
// afterwards (unchanged when raising fails).
std::size_t raiseDescriptorLimit();
