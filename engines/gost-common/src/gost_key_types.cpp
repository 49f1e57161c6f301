// Key types OpenSSL can give a method.
#include "gost-common/gost_key_types.h"

#include <openssl/engine.h>
#include <openssl/evp.h>

bool gost_key_type_served(int type) {
    ENGINE* found = nullptr;
    const bool served = EVP_PKEY_asn1_find(&found, type) != nullptr;
    if (found != nullptr) {
        ENGINE_finish(found);  // the lookup's reference
    }
    return served;
}
