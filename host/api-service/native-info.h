// What ApiService.nativeInfo tells the extension about the host: the platform it runs on and the
// host's version (kTvlinkVersion).
#pragma once

#include <string>

#include "tvlink-version.h"

// "linux-" followed by the machine name of uname ("linux-x86_64"); "linux" when uname fails.
std::string nativePlatform();
