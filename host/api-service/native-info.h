// What ApiService.nativeInfo tells the extension about the host: the platform it runs on and the
// host's version.
#pragma once

#include <string>

constexpr const char* kTvlinkVersion = "6.1.1";

// "linux-" followed by the machine name of uname ("linux-x86_64"); "linux" when uname fails.
std::string nativePlatform();
