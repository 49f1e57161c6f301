// The GOST base key: the part shared by software and token GOST engine keys (the EC_KEY, its
// tv_crypt key object and the algorithm NID), its table slots and its set-up on an EC_KEY.
// Used by soft/soft_ec_key and the token GOST key.
#pragma once

#include <openssl/ec.h>

#include <tv_crypt.h>
#include <tv_crypt_ec.h>

#include <cstddef>

#include "orig/gost_key_ops.h"
#include "util/engine_key.h"

namespace tveng {

// Instances of GOST key kinds start with GostBaseKey (orig/gost_key_ops.h).
inline GostBaseKey* gostBaseKeyOf(const EngKeyObj* key) {
    return key == nullptr ? nullptr : static_cast<GostBaseKey*>(key->inst);
}

// Fills a GOST key table: the engine key base, slot 0 (release and delete a GostBaseKey),
// slot 1 (algorithm) and the GOST base operations in slots 3, 4, 8 and 9.
void fillGostBaseKey(EngKeyOps& ops);
// The shared part of slot 0: detaches the key from its EC_KEY and frees the tv_crypt key; the
// kind frees its own instance.
void gostBaseKeyRelease(GostBaseKey* base);
// Set-up of a filled-in object (table and an instance starting with GostBaseKey) on `ec`: the
// tv_crypt key for the parameter set, the parameter set's group (with cofactor) and the
// attachment. On failure nothing of it is left (the instance itself stays the caller's).
int gostBaseKeySetup(const EngKeyObj& obj, EC_KEY* ec, int algorithmNid, int paramNid);
// Public key from x || y little-endian: the tv_crypt key (checked) and then the EC_KEY's point.
int gostBaseKeySetPublic(GostBaseKey* base, const unsigned char* xy, size_t length);

}  // namespace tveng
