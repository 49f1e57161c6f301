// GOST R 34.10 keys between OpenSSL's EC_KEY (big numbers, named groups) and tv_crypt's keys
// (little-endian byte strings, curve identifiers). Used by signing, verification, key generation
// and VKO, which tv_crypt computes.
#pragma once

#include <openssl/ec.h>

#include <cstddef>

#include "crypt_context.h"
#include "gost-common/gost_paramsets.h"

// The size n of the numbers of the key's curve (32 or 64), 0 without a known curve.
size_t gost_crypt_size(const EC_KEY* ec);
// A tv_crypt key with the EC_KEY's private scalar (reduced mod q) and/or its public point, or
// null with a GOST error raised.
gost_crypt::EcKeyPtr gost_crypt_key(const EC_KEY* ec, bool withPrivate, bool withPublic);
// Sets the EC_KEY's public key from x || y, each little-endian of n bytes: 1 or 0.
int gost_set_public_le(EC_KEY* ec, const unsigned char* xy, size_t n);
// Writes x || y of a point on the key's group, each little-endian of n bytes: 1 or 0.
int gost_point_to_le(const EC_KEY* ec, const EC_POINT* point, unsigned char* xy, size_t n);
