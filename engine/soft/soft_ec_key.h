// The software GOST key: fills the engine key interface with tv_crypt key operations (sign,
// VKO and KEG derivation, generation, setting the public or private part). Used by the GOST key
// methods whenever a key lives in software.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstddef>

#include "util/engine_key.h"

namespace tveng {

// What the derive slots read: the peer's public key (x || y little-endian) and the UKM.
struct GostDeriveParams {
    const unsigned char* peer;
    size_t peerLength;
    const unsigned char* ukm;
    size_t ukmLength;
};

// Typed forms of the untyped slots a software key fills.
using DeriveFn = int (*)(EngKeyObj*, const GostDeriveParams*, unsigned char* out, size_t outLength);
using GenerateFn = int (*)(EngKeyObj*);
using SetPublicFn = int (*)(EngKeyObj*, const unsigned char* xy, size_t length);
using SetPrivateFn = int (*)(EngKeyObj*, const BIGNUM* d);

}  // namespace tveng

// Wraps `ec` in a software key for the algorithm (811, 979 or 980) and parameter-set NID: gives
// it the parameter set's group and attaches the key; the empty pair on failure.
tveng::EngKeyObj tv_eng_soft_ec_key_wrap(EC_KEY* ec, int algorithmNid, int paramNid);
// A new EC_KEY with the engine's EC_KEY method backed by an empty software key, or NULL.
// Freeing the EC_KEY frees the key.
EC_KEY* tv_eng_soft_ec_key_new(int algorithmNid, int paramNid);
// Whether the engine key is a software key.
bool tv_eng_soft_ec_key_is(const tveng::EngKeyObj* key);
// Attaches to `dest` (a copy of src's EC_KEY) a software key with src's algorithm, parameter
// set and key parts; 1 or 0.
int tv_eng_soft_ec_key_clone(const tveng::EngKeyObj* src, EC_KEY* dest);

int tv_eng_soft_ec_key_sign(tveng::EngKeyObj* key, const unsigned char* hash, size_t hashLength,
                            unsigned char* sig, size_t* sigLength, void* unused);
int tv_eng_soft_ec_key_derive_keg(tveng::EngKeyObj* key, const tveng::GostDeriveParams* params,
                                  unsigned char* out, size_t outLength);
int ec_key_derive_vko(tveng::EngKeyObj* key, const tveng::GostDeriveParams* params,
                      unsigned char* out, size_t outLength);
int tv_eng_soft_ec_key_generate(tveng::EngKeyObj* key);
int tv_eng_soft_ec_key_set_pub_key(tveng::EngKeyObj* key, const unsigned char* xy, size_t length);
// Refuses a scalar outside [1, q-1].
int tv_eng_soft_ec_key_set_priv_key(tveng::EngKeyObj* key, const BIGNUM* d);
