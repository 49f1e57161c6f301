// Key types OpenSSL can give a method.
#include "gost-common/gost_key_types.h"

#include <openssl/evp.h>

bool gost_key_type_served(int type) {
    // A null self makes every method found count as other; here only whether some method exists
    // matters.
    return gost_key_type_owner(type, nullptr, nullptr) != GostKeyTypeOwner::none;
}

GostKeyTypeOwner gost_key_type_owner(int type, const ENGINE* self, const char** otherId) {
    ENGINE* found = nullptr;
    const bool served = EVP_PKEY_asn1_find(&found, type) != nullptr;
    GostKeyTypeOwner owner = GostKeyTypeOwner::none;
    if (served) {
        owner =
            found != nullptr && found == self ? GostKeyTypeOwner::self : GostKeyTypeOwner::other;
    }
    // When found is null the method is built into OpenSSL itself, so "OpenSSL" is given as its
    // owner.
    if (owner == GostKeyTypeOwner::other && otherId != nullptr) {
        *otherId = found != nullptr ? ENGINE_get_id(found) : "OpenSSL";
    }
    if (found != nullptr) {
        ENGINE_finish(found);  // the lookup's reference
    }
    return owner;
}
