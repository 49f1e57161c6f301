// Error libraries are numbered from ERR_LIB_USER up to 255 (OpenSSL keeps them in 8 bits).
#include "gost-common/error_library.h"

#include <openssl/err.h>

#include <cstring>

int gost_error_library_named(const char* name) {
    for (int library = ERR_LIB_USER; library <= 255; ++library) {
        const char* text = ERR_lib_error_string(ERR_PACK(library, 0, 0));
        if (text != nullptr && std::strcmp(text, name) == 0) {
            return library;
        }
    }
    return 0;
}
