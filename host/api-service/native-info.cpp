// The platform text from uname.
#include "native-info.h"

#include <sys/utsname.h>

std::string nativePlatform() {
    utsname system{};
    if (uname(&system) != 0) {
        return "linux";
    }
    return std::string("linux-") + system.machine;
}
