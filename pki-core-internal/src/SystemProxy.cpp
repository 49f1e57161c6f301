// The proxy setting from the environment.
#include "SystemProxy.h"

#include <cstdlib>

std::string getSystemProxy() {
    // The lowercase name is tried first, and an empty value counts as unset so the next name is
    // tried; with neither set the result is empty.
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return std::string();
}
